#!/usr/bin/env bash
# Installs what is missing, builds the library and the zunq tool, and runs the demo:
# a whole connection between a client and a server under every mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# ZUNQ_JOBS sets the parallel jobs of the build (default: the processors it may use).
cmake --preset demo >/dev/null
cmake --build build -j"${ZUNQ_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target zunq >/dev/null
exec build/tools/zunq demo "$@"
