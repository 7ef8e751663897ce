#!/usr/bin/env bash
# Installs what is missing, builds the front end and both extension bundles, and runs the demo: a
# reference host with sample files in a temporary folder and a walk through both extensions.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target qeldrive
./build/default/tools/qeldrive demo
