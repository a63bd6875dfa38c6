#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. The tests that need the whole CROHME sets read
# them from $INKTEX_CROHME_DIR (default: ../shared/data/crohme beside the clone) and skip
# without them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default
cmake --build --preset default -j"$(nproc)"
crohme="${INKTEX_CROHME_DIR:-../shared/data/crohme}"
if [ -f "$crohme/train2014/manifest.tsv" ] && [ -f "$crohme/test2014/manifest.tsv" ]; then
  echo "test: the CROHME sets at $crohme are used"
else
  echo "test: no CROHME sets at $crohme: the tests that need them skip (INKTEX_CROHME_DIR names them)"
fi
ctest --preset default -j"$(nproc)"
