#!/usr/bin/env bash
# Checks the packages that scripts/package.sh left in dist/, as users install them:
#   - the .deb packages installed with apt-get, then: zunq --version; pkg-config and the
#     C and C++ quick starts built against the installed files and run; tshark -G
#     plugins, as an unprivileged user, lists the dissector; python3 imports the
#     installed zunq. The packages are removed again at the end, whatever the outcome.
#   - the wheel installed into a fresh venv, and imported from there;
#   - the Windows zip unpacked, its files checked, and bin/zunq.exe (or, in a zip
#     without the tool, the DLL through a MinGW quick start) run under Wine from there.
# Needs root (or sudo) for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^#define ZUNQ_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' include/ZUNQEncode64.h | paste -sd.)
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d "${TMPDIR:-/tmp}/zunq-packages.XXXXXX")
chmod 755 "$work"
debs=(libzunqencode64-1 libzunqencode64-dev zunq zunq-wireshark python3-zunq)
installed=0
wine_started=0
cleanup() {
  if [ "$installed" = 1 ]; then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge "${debs[@]}" >/dev/null || true
  fi
  if [ "$wine_started" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

fail() { echo "check-packages: $*" >&2; exit 1; }
expect() {  # expect WHAT PATTERN TEXT
  grep -Eq -- "$2" <<<"$3" || fail "$1: expected /$2/ in: $3"
  echo "ok: $1"
}

check_debs() {
  local files=()
  for name in "${debs[@]}"; do files+=("./dist/${name}_${version}_amd64.deb"); done
  installed=1
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${files[@]}" >/dev/null
  expect "zunq --version" "^zunq $version\$" "$(/usr/bin/zunq --version)"
  expect "pkg-config --libs ZUNQEncode64" "^-lZUNQEncode64 *\$" "$(pkg-config --libs ZUNQEncode64)"
  # shellcheck disable=SC2046
  cc -Wall -Wextra -Werror tests/examples/quick_start.c $(pkg-config --cflags --libs ZUNQEncode64) -o "$work/quick_start_c"
  expect "C quick start against the installed library" "type 3, 5 bytes: hello" "$("$work/quick_start_c")"
  # shellcheck disable=SC2046
  c++ -std=c++20 -Wall -Wextra -Werror tests/examples/quick_start.cpp $(pkg-config --cflags --libs zunq-codec) \
      -o "$work/quick_start_cpp"
  expect "C++ quick start against the installed archive" "^hello\$" "$("$work/quick_start_cpp")"
  local plugins
  if [ "$(id -u)" -eq 0 ]; then
    plugins=$(cd "$work" && HOME="$work" setpriv --reuid=65534 --regid=65534 --clear-groups tshark -G plugins)
  else
    plugins=$(tshark -G plugins)
  fi
  expect "tshark -G plugins" "zunq\\.so" "$plugins"
  expect "python3 -c 'import zunq'" "^/usr/lib/python3/dist-packages/zunq/" \
    "$(cd "$work" && "$python" -c 'import zunq; print(zunq.__file__)')"
}

check_wheel() {
  local wheel
  wheel=$(ls dist/zunq-"$version"-cp3*-linux_x86_64.whl)
  "$python" -m venv "$work/venv"
  "$work/venv/bin/pip" install -q --no-index "$wheel"
  expect "import zunq from the wheel's venv" "^$work/venv/lib/" \
    "$(cd "$work" && "$work/venv/bin/python" -c 'import zunq; print(zunq.__file__)')"
}

check_zip() {
  local name=ZUNQEncode64-$version-win64 root
  root=$work/zip/$name
  mkdir -p "$work/zip"
  (cd "$work/zip" && cmake -E tar xf "$OLDPWD/dist/$name.zip")
  for file in bin/ZUNQEncode64.dll lib/ZUNQEncode64.lib lib/libZUNQEncode64.dll.a lib/libzunq-codec.a \
              include/ZUNQEncode64.h include/zunq/codec.hpp lib/cmake/ZUNQEncode64/ZUNQEncode64Config.cmake \
              share/doc/ZUNQEncode64/README.md share/doc/ZUNQEncode64/LICENSE share/doc/ZUNQEncode64/windows.md; do
    [ -f "$root/$file" ] || fail "the zip lacks $file"
  done
  echo "ok: the zip's files"
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$work/wine
  mkdir -p "$WINEPREFIX"
  wine_started=1
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot -i </dev/null >/dev/null 2>&1
  if [ -f "$root/bin/zunq.exe" ]; then
    expect "bin/zunq.exe --version from the zip" "^zunq $version" "$(cd "$root/bin" && wine ./zunq.exe --version </dev/null)"
    (cd "$root/bin" && wine ./zunq.exe encode --mode 1257 --text "hello from the zip" --out "$work/zip.zpk" </dev/null)
    expect "bin/zunq.exe encode, then decode, from the zip" 'payload="hello from the zip"' \
      "$(cd "$root/bin" && wine ./zunq.exe decode --in "$work/zip.zpk" </dev/null)"
  else
    x86_64-w64-mingw32-gcc-posix -I"$root/include" tests/examples/quick_start.c "$root/lib/libZUNQEncode64.dll.a" \
      -o "$root/bin/quick_start_c.exe"
    expect "C quick start against the zip's DLL" "type 3, 5 bytes: hello" \
      "$(cd "$root/bin" && wine ./quick_start_c.exe </dev/null)"
  fi
}

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(deb wheel zip)
for kind in "${kinds[@]}"; do
  case "$kind" in
    deb) check_debs ;;
    wheel) check_wheel ;;
    zip) check_zip ;;
    *) echo "check-packages.sh: unknown kind $kind (deb, wheel, zip)" >&2; exit 2 ;;
  esac
done
