#!/usr/bin/env python3
"""Checks that every case of the network test scripts is registered with ctest.

A script's cases are its functions named case_<name>; a case is registered when some
ctest command runs that script with <name> among its arguments. Usage:
  check_registered_cases.py --ctest CTEST --build BUILD_DIR FOLDER...
"""
import argparse
import json
import pathlib
import re
import subprocess
import sys


def registered_commands(ctest, build):
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    return [test.get("command", []) for test in json.loads(listing)["tests"]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("folders", nargs="+")
    options = parser.parse_args()
    arguments_by_script = {}
    for command in registered_commands(options.ctest, options.build):
        for i, word in enumerate(command):
            if word.endswith(".py"):
                arguments_by_script.setdefault(pathlib.Path(word).name, set()).update(command[i + 1:])
    missing = []
    for folder in options.folders:
        for script in sorted(pathlib.Path(folder).glob("*.py")):
            cases = re.findall(r"^def case_(\w+)\(", script.read_text(), re.MULTILINE)
            registered = arguments_by_script.get(script.name, set())
            missing += [f"{script.parent.name}/{script.name}: {case}" for case in cases if case not in registered]
    if missing:
        print("network cases that no ctest case runs (register them in tests/net/*_tests.cmake):")
        print("\n".join("  " + line for line in missing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
