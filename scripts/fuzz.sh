#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default 5) from the seed corpora.
# A long run: `bash scripts/fuzz.sh 3600`. New inputs go to build/fuzz/corpus/, never into the
# committed seeds; a crash leaves its input in build/fuzz/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
bash scripts/setup.sh
werror=()
[[ "${CI:-}" == "true" ]] && werror=(-DQELDRIVE_WERROR=ON)
cmake --preset fuzz "${werror[@]}" >/dev/null
targets=()
for target in fuzz/corpus/*/; do targets+=("$(basename "$target")_fuzz"); done
cmake --build build/fuzz --target "${targets[@]}"
for target in fuzz/corpus/*/; do
    name="$(basename "$target")"
    work="build/fuzz/corpus/$name"
    mkdir -p "$work"
    echo "== ${name}_fuzz for ${seconds}s"
    log="build/fuzz/$name.log"
    if ! (cd build/fuzz && "./fuzz/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
            "corpus/$name" "../../fuzz/corpus/$name") >"$log" 2>&1; then
        tail -n 60 "$log"
        exit 1
    fi
    grep -E '^stat::number_of_executed_units|DONE' "$log" || true
done
