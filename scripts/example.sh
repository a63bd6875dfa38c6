#!/usr/bin/env bash
# Sets up, builds the library and the inktex tool, and recognises a bundled ink sample with
# the shipped network.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target inktex_tool
sample=tests/data/crohme/504_em_46.inkml
echo "truth: $(grep -o '<annotation type="truth">[^<]*' "$sample" | sed 's/.*>//')"
build/default/tools/inktex recognize "$sample"
