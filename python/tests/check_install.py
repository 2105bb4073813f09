#!/usr/bin/env python3
"""cmake --install of the python component into a fresh prefix; then a fresh interpreter,
started elsewhere with only <prefix>/<site> on its path, imports zunq from there and
round-trips a message.

    check_install.py --cmake CMAKE --build BUILD_DIR --work WORK_DIR --site RELATIVE_SITE_DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

PROBE = """
import zunq, zunq.aio, sys
assert zunq.__file__.startswith(sys.argv[1]), zunq.__file__
codec = zunq.Codec()
packet = codec.encode(1259, 0, zunq.MSG_TEXT, bytearray(b"k" * 32), "installed")
assert codec.decode(bytearray(b"k" * 32), packet).text == b"installed"
print("imported", zunq.__file__)
"""


def main():
    parser = argparse.ArgumentParser()
    for name in ("cmake", "build", "work", "site"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    prefix = os.path.join(args.work, "prefix")
    subprocess.run([args.cmake, "--install", args.build, "--prefix", prefix, "--component", "python"], check=True)
    site = os.path.join(prefix, args.site)
    package = os.path.join(site, "zunq")
    for name in ("__init__.py", "aio.py", "_types.py", "_types.pyi", "_zunq.pyi", "py.typed"):
        if not os.path.isfile(os.path.join(package, name)):
            sys.exit("not installed: %s" % os.path.join(package, name))
    env = dict(os.environ, PYTHONPATH=site, PYTHONDONTWRITEBYTECODE="1")
    subprocess.run([sys.executable, "-c", PROBE, package], check=True, cwd=args.work, env=env)


if __name__ == "__main__":
    main()
