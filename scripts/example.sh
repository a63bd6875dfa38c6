#!/usr/bin/env bash
# Sets up, builds the library and the inktex tool, and recognises bundled ink samples with the
# shipped network, each beside its truth.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target inktex_tool
for sample in tests/training/data/TrainData2_7_sub_9.inkml tests/data/crohme/504_em_46.inkml; do
  echo "truth: $(sed -n 's/.*<annotation type="truth">\([^<]*\)<.*/\1/p' "$sample" | head -n 1)"
  build/default/tools/inktex recognize "$sample"
done
