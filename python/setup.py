"""Builds the package zunq through the project's CMake build (the extension zunq._zunq
over the C++ API), for `pip install ./python`:

    python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation --no-index ./python

needs cmake, a C++20 compiler, liblzo2, pybind11, Python's headers and setuptools/wheel;
nothing from an index. Debian's interpreter /usr/bin/python3 sees Debian's python3-wheel
(the venv above sees it too); another interpreter (pyenv, a plain venv) needs
`pip install wheel pybind11` first. The build checks all of them before it starts. CMAKE_ARGS adds options to the CMake configure; CMAKE_BUILD_PARALLEL_LEVEL sets
the build's jobs.
"""
import importlib.util
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent  # the project: python/ is one of its folders
SYSTEM_PYBIND11 = ("/usr/lib/cmake/pybind11", "/usr/share/cmake/pybind11", "/usr/local/lib/cmake/pybind11",
                   "/usr/local/share/cmake/pybind11")


def setuptools_builds_wheels():
    """setuptools 70.1 and later make wheels themselves; earlier ones need wheel."""
    if importlib.util.find_spec("wheel") is not None:
        return True
    try:
        import setuptools
        return tuple(int(part) for part in re.findall(r"\d+", setuptools.__version__)[:2]) >= (70, 1)
    except ImportError:
        return False


def pybind11_cmake_dir():
    """pybind11's CMake package: the interpreter's pybind11 module, or the system's
    (Debian's pybind11-dev); None when neither is there."""
    if importlib.util.find_spec("pybind11") is not None:
        import pybind11
        return pybind11.get_cmake_dir()
    return next((path for path in SYSTEM_PYBIND11 if os.path.isfile(os.path.join(path, "pybind11Config.cmake"))),
                None)


def compiler():
    cxx = os.environ.get("CXX")
    if cxx:
        return shutil.which(shlex.split(cxx)[0])
    return next(filter(None, (shutil.which(name) for name in ("c++", "g++", "clang++"))), None)


def check_build_needs():
    """Stops at once, in one line, when something that the build needs is missing, and
    says how to get it, rather than failing later with a message that names none of it."""
    missing = []
    if not setuptools_builds_wheels():
        missing.append("wheel")
    if pybind11_cmake_dir() is None:
        missing.append("pybind11")
    if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
        missing.append("Python's headers (Python.h)")
    if compiler() is None:
        missing.append("a C++20 compiler (c++, g++ or clang++ on PATH, or CXX)")
    if shutil.which("cmake") is None:
        missing.append("cmake")
    if missing:
        sys.exit("zunq: cannot build for %s (Python %d.%d): missing %s. Fix: use Debian's interpreter, e.g. "
                 "/usr/bin/python3 -m venv --system-site-packages venv (with python3-wheel, pybind11-dev, "
                 "python3-dev, g++ and cmake installed), or run: %s -m pip install wheel pybind11"
                 % (sys.executable, sys.version_info[0], sys.version_info[1], ", ".join(missing), sys.executable))


check_build_needs()

from setuptools import Extension, setup  # noqa: E402  (after the check: its message comes first)
from setuptools.command.build_ext import build_ext  # noqa: E402


def project_version():
    header = (ROOT / "include" / "ZUNQEncode64.h").read_text()
    return ".".join(re.search(r"#define ZUNQ_VERSION_%s (\d+)" % part, header).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures the project with only the library and the Python package, builds the
    extension's target, and copies the module to where setuptools packs it."""

    def build_extension(self, ext):
        if not (ROOT / "CMakeLists.txt").is_file():
            raise RuntimeError("setup.py must stay in the python/ folder of the ZUNQEncode64 source tree")
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=" + ("Debug" if self.debug else "Release"),
            "-DZUNQ_PYTHON=ON", "-DZUNQ_BUILD_TESTS=OFF", "-DZUNQ_BUILD_BENCH=OFF", "-DZUNQ_BUILD_TOOLS=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable, "-Dpybind11_DIR=" + pybind11_cmake_dir(),
        ] + shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", str(build), "--target", "zunq_python", "-j", jobs], check=True)
        built = sorted((build / "python" / "zunq").glob("_zunq*"))
        built = [path for path in built if path.suffix in (".so", ".pyd")]
        if not built:
            raise RuntimeError("the CMake build left no extension module in %s" % (build / "python" / "zunq"))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    name="zunq",
    version=project_version(),
    description="ZUNQEncode64's codec, stream framing, connections and asyncio links",
    license="GPL-2.0-or-later",
    packages=["zunq"],
    package_data={"zunq": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("zunq._zunq")],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
)
