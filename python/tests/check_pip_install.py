#!/usr/bin/env python3
"""`pip install --no-build-isolation --no-index ./python` in a fresh
`python3 -m venv --system-site-packages` environment, as a user installs the package
offline; then the venv's interpreter, started elsewhere, imports zunq from the venv and
round-trips a message.

    check_pip_install.py --source SOURCE_DIR --work WORK_DIR

The source tree is copied into WORK_DIR first: pip builds in the tree it is given, and
the check leaves the caller's tree as it was. Run it with the interpreter whose packages
(setuptools, wheel) the venv is to see: Debian's /usr/bin/python3.
"""
import argparse
import os
import shutil
import subprocess
import sys

PROBE = """
import sys, zunq, zunq.aio
from pathlib import Path
package = Path(zunq.__file__).parent
assert package.is_relative_to(sys.prefix), (package, sys.prefix)
assert (package / "py.typed").is_file() and (package / "_zunq.pyi").is_file()
codec = zunq.Codec()
packet = codec.encode(1257, 0, zunq.MSG_TEXT, bytearray(b"k" * 32), "from the venv")
assert codec.decode(bytearray(b"k" * 32), packet).text == b"from the venv"
print("imported", zunq.__file__, zunq.__version__)
"""


def ignored(directory, names):
    skip = {".git", "__pycache__", ".hypothesis", ".pytest_cache"}
    return [n for n in names if n in skip or n.startswith("build") or n.endswith(".egg-info")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    source = os.path.join(work, "src")
    shutil.copytree(args.source, source, ignore=ignored, symlinks=True)
    venv = os.path.join(work, "venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
    python = os.path.join(venv, "bin", "python")
    # No pip configuration of the machine (an index, a folder of wheels) takes part: what
    # the venv sees of the system is all there is.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and k != "PYTHONPATH"}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1",
               PIP_NO_CACHE_DIR="1", PYTHONDONTWRITEBYTECODE="1")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    os.path.join(source, "python")], check=True, env=env, cwd=work)
    subprocess.run([python, "-c", PROBE], check=True, env=env, cwd=work)


if __name__ == "__main__":
    main()
