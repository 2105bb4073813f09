"""Builds the package zunq through the project's CMake build (the extension zunq._zunq
over the C++ API), for `pip install ./python`:

    python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation --no-index ./python

needs cmake, a C++20 compiler, liblzo2, pybind11 and setuptools/wheel; nothing from an
index. CMAKE_ARGS adds options to the CMake configure; CMAKE_BUILD_PARALLEL_LEVEL sets
the build's jobs.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent  # the project: python/ is one of its folders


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
            "-DPython3_EXECUTABLE=" + sys.executable,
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
