#!/usr/bin/env bash
# Builds the packages into dist/:
#   scripts/package.sh            all of them
#   scripts/package.sh deb        the Debian packages (cpack -G DEB in build-package/, with
#                                 Debian's usual -O2 -g, stripped; prefix /usr), then lintian, which must report
#                                 no error
#   scripts/package.sh wheel      the Python wheel, pip wheel --no-build-isolation ./python
#   scripts/package.sh zip        ZUNQEncode64-<version>-win64.zip from the MinGW build
#                                 (build-windows/, as scripts/test-windows.sh makes it)
# Every package carries the version of project(... VERSION ...). Each kind replaces
# its own files in dist/ and leaves the others.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZUNQ_JOBS:-$(nproc 2>/dev/null || echo 2)}
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
version=$(sed -n 's/^#define ZUNQ_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' include/ZUNQEncode64.h | paste -sd.)
mkdir -p dist

build_debs() {
  bash scripts/setup.sh --package
  local build=build-package plugindir
  # The plugin goes where Debian's Wireshark looks for plugins of its own series.
  plugindir=$(pkg-config --variable=plugindir wireshark)
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DZUNQ_DEB_PACKAGES=ON \
        -DZUNQ_WERROR=ON -DZUNQ_REQUIRE_ALL=ON -DZUNQ_BUILD_TESTS=OFF -DZUNQ_BUILD_BENCH=OFF \
        -DZUNQ_WIRESHARK=ON -DZUNQ_WIRESHARK_PLUGIN_DIR:STRING="${plugindir#/usr/}/epan" \
        -DZUNQ_PYTHON=ON -DPython3_EXECUTABLE="$python" -DZUNQ_PYTHON_INSTALL_DIR:STRING=lib/python3/dist-packages \
        -DCMAKE_SKIP_INSTALL_RPATH=ON >/dev/null
  cmake --build "$build" -j"$jobs"
  rm -rf "$build/cpack"
  (cd "$build" && cpack -G DEB >/dev/null)
  rm -f dist/*.deb
  cp "$build"/cpack/*.deb dist/
  # Errors fail the build; warnings are printed.
  lintian --fail-on error dist/*.deb
}

build_wheel() {
  bash scripts/setup.sh
  local work=build-package/wheel
  rm -rf "$work" dist/zunq-*.whl
  mkdir -p "$work"
  # setuptools and wheel come from Debian's packages (a venv that sees them); pip from the venv.
  "$python" -m venv --system-site-packages "$work/venv"
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$work/venv/bin/pip" wheel --no-build-isolation --no-index --no-deps \
    --wheel-dir dist ./python
}

build_zip() {
  local build=build-windows stage name
  if [ ! -f "$build/CMakeCache.txt" ]; then
    bash scripts/setup.sh --windows
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release \
          -DZUNQ_WERROR=ON -DZUNQ_REQUIRE_ALL=ON -DZUNQ_BUILD_BENCH=OFF -DZUNQ_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j"$jobs"
  name=ZUNQEncode64-$version-win64
  stage=$build/zip/$name
  rm -rf "$build/zip" "dist/$name.zip"
  cmake --install "$build" --prefix "$stage" >/dev/null
  mkdir -p "$stage/share/doc/ZUNQEncode64"
  cp README.md LICENSE doc/windows.md "$stage/share/doc/ZUNQEncode64/"
  for binary in "$stage"/bin/*.dll "$stage"/bin/*.exe; do
    [ -f "$binary" ] && x86_64-w64-mingw32-strip --strip-unneeded "$binary"
  done
  (cd "$build/zip" && cmake -E tar cf "$OLDPWD/dist/$name.zip" --format=zip "$name")
}

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(deb wheel zip)
for kind in "${kinds[@]}"; do
  case "$kind" in
    deb) build_debs ;;
    wheel) build_wheel ;;
    zip) build_zip ;;
    *) echo "package.sh: unknown kind $kind (deb, wheel, zip)" >&2; exit 2 ;;
  esac
done
ls -l dist/
