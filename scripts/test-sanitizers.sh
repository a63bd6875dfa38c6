#!/usr/bin/env bash
# Sets up, builds and runs the test suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (the asan preset, in build/asan). The browser test is left out there: it exercises the page,
# not the library. INKTEX_JOBS sets the parallel jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${INKTEX_JOBS:-$(nproc)}"
bash scripts/setup.sh
cmake --preset asan
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs"
