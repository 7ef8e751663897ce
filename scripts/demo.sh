#!/usr/bin/env bash
# Builds the product and runs the start-up check: the file-provider extension starts for three
# domains against a host on a real socket and prints what each domain's hello settled.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target qeldrive-hello
./build/default/tools/qeldrive-hello
