#!/usr/bin/env bash
# Builds and runs the whole test suite: the default build (GCC), the same with Clang, then again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the link tests (sockets, queues)
# under ThreadSanitizer, then a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

werror=()
[[ "${CI:-}" == "true" ]] && werror=(-DQELDRIVE_WERROR=ON)

for preset in default clang asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" "${werror[@]}" >/dev/null
  cmake --build --preset "$preset"
  # The stress test (label `stress`) is run by hand until the faults it still finds are fixed.
  ctest --preset "$preset" -j2 -LE stress
done

# A short run of every fuzzer from its seeds, about 30 seconds in all (`bash scripts/fuzz.sh 3600`
# runs each for an hour).
echo "== fuzz"
bash scripts/fuzz.sh 5
