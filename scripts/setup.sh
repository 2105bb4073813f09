#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Safe to run again:
# apt-get is only called when a package is missing.
#   scripts/setup.sh            the native builds (GCC and clang) and their tests
#   scripts/setup.sh --windows  also the MinGW-w64 cross compiler, Wine, and llvm-dlltool
#                               and lld-link for the MSVC import library and its test
#   scripts/setup.sh --fuzz     also clang and libFuzzer
#   scripts/setup.sh --bench    also Python, for the benchmark ratios, and the relays that
#                               scripts/bench-hops.sh measures against (HAProxy, stunnel4)
#   scripts/setup.sh --package  also dpkg-dev and lintian, for the Debian packages
#   scripts/setup.sh --all      all of these
set -euo pipefail

packages=(cmake make g++ clang pkg-config liblzo2-dev libgtest-dev libgmock-dev googletest
          libbenchmark-dev libssl-dev libcli11-dev libasio-dev python3 binutils
          libpcap-dev libtins-dev wireshark-dev tshark nlohmann-json3-dev libsimdjson-dev haproxy iproute2 nftables
          prometheus-cpp-dev libsystemd-dev systemd prometheus openssl
          python3-dev python3-pybind11 pybind11-dev python3-pytest python3-pytest-asyncio
          python3-hypothesis python3-venv python3-setuptools python3-wheel)
windows_packages=(g++-mingw-w64-x86-64 wine wine64 llvm lld)
fuzz_packages=(clang-14 libclang-rt-14-dev)
package_packages=(dpkg-dev lintian file gzip)
bench_packages=(python3 haproxy stunnel4 openssl)

want=("${packages[@]}")
for arg in "$@"; do
  case "$arg" in
    --windows) want+=("${windows_packages[@]}") ;;
    --fuzz) want+=("${fuzz_packages[@]}") ;;
    --bench) want+=("${bench_packages[@]}") ;;
    --package) want+=("${package_packages[@]}") ;;
    --all) want+=("${windows_packages[@]}" "${fuzz_packages[@]}" "${bench_packages[@]}" "${package_packages[@]}") ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Wine's recommends pull in a desktop stack and upgrade graphics packages; none of it is needed.
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
