#!/usr/bin/env bash
# `qeldrive files ls` of a folder of many files through the reference host, as whole processes,
# against `find` reading the same folder from the disk. Builds the folder in a temporary directory,
# runs each once and prints both times and their ratio.
#
#   bash bench/files_ls_vs_find.sh [FILES] [QELDRIVE]   # defaults: 100000, build/default/tools/qeldrive
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-100000}
qeldrive=${2:-build/default/tools/qeldrive}
[[ -x "$qeldrive" ]] || { echo "no $qeldrive: build it first" >&2; exit 2; }

work=$(mktemp -d)
host=
cleanup() {
  [[ -n "$host" ]] && kill "$host" 2>/dev/null && wait "$host" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

folder="$work/drive/personal"
mkdir -p "$folder"
# Empty files, made in one process.
(cd "$folder" && seq -f 'file-%06g' 1 "$files" | xargs touch)

"$qeldrive" host --container "$work/container" --drive "$work/drive" 2>/dev/null &
host=$!
for _ in $(seq 1 600); do
  [[ -S "$work/container/provider.sock" ]] && break
  sleep 0.05
done
[[ -S "$work/container/provider.sock" ]] || { echo "the host did not start" >&2; exit 1; }

now() { date +%s.%N; }
start=$(now)
listed=$("$qeldrive" files --container "$work/container" ls root | wc -l)
middle=$(now)
found=$(find "$folder" -maxdepth 1 -mindepth 1 -printf '%f %s %T@\n' | wc -l)
end=$(now)

awk -v l="$listed" -v f="$found" -v a="$start" -v b="$middle" -v c="$end" 'BEGIN {
  printf "qeldrive files ls: %d lines in %.2f s\n", l, b - a
  printf "find:              %d lines in %.2f s\n", f, c - b
  printf "ratio:             %.1fx\n", (b - a) / (c - b)
}'
