#!/usr/bin/env bash
# Builds the 64-bit Windows DLL with MinGW-w64 as Release, as users and packagers do
# with the toolchain file, and runs the whole test suite under Wine. The build treats
# warnings as errors and needs every package that its parts use (ZUNQ_WERROR,
# ZUNQ_REQUIRE_ALL); it builds zunq.exe too (the benchmarks are native-only).
#   scripts/test-windows.sh
# Output: build-windows/bin holds ZUNQEncode64.dll, its import libraries
# libZUNQEncode64.dll.a (MinGW) and ZUNQEncode64.lib (MSVC) and the test programs. The
# suite also installs the build and builds MinGW and MSVC hosts against the install. The suite checks that packets cross
# between the Linux library and the DLL in both directions with the packet exchange
# program of the native build (build/tests/zunq_interop, which scripts/test.sh native
# builds; built here when missing), and zunq.exe works with the native zunq
# (build/tools/zunq) over loopback.
# Safe to run again: the builds are incremental, and Wine runs in a fresh prefix under
# a temporary folder that is removed at the end, whatever the outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows
jobs=${ZUNQ_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build-windows

# The native peer: the native build's own, or that one program of it.
peer=build/tests/zunq_interop
if [ ! -f build/CMakeCache.txt ]; then
  cmake --preset default -DZUNQ_PYTHON=OFF >/dev/null
fi
cmake --build build -j"$jobs" --target zunq_interop zunq

cmake --preset windows -DZUNQ_INTEROP_PEER="$PWD/$peer" \
      -DZUNQ_NATIVE_TOOL="$PWD/build/tools/zunq" >/dev/null
cmake --build "$build" -j"$jobs"

# The DLL's export and import tables (the suite checks them too). objdump numbers the
# name table from 0; the ordinal is that number plus the ordinal base.
echo "$build/bin/ZUNQEncode64.dll:"
x86_64-w64-mingw32-objdump -p "$build/bin/ZUNQEncode64.dll" | awk '
  /^Ordinal Base/ { base = $3 }
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^[ \t]*$/ { names = 0 }
  names { gsub(/[][]/, " "); print "  export " $2 " @" ($1 + base) }
  /DLL Name:/ { print "  import " $3 }'

# Wine: a prefix of our own, a persistent wineserver, and wine's services started by
# wineboot with their stdio away from ctest. Without the server every test waits about
# 3 s for wine to wind down; with the server but without wineboot, the services that
# the first test starts keep ctest's pipes open and ctest never ends.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zunq-wine.XXXXXX")
export WINEPREFIX
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
# Under umask 077: Wine keeps no DACL that a program gives a file; the file gets the mode
# that the wineserver's umask leaves, and reads back with a DACL made from that mode. So
# the key files of zunq.exe are their owner's alone under Wine as their DACL makes them
# on Windows (tests/windows/tool_interop_test.py).
(umask 077 && exec wineserver -p) </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1

# Now and then, on a loaded machine, wine fails to start a test program at all (it ends
# at once with no output); a test that fails is run again, up to three times in all, so
# that only a failure that repeats counts.
ctest --test-dir "$build" --output-on-failure -j"$jobs" --repeat until-pass:3 </dev/null
