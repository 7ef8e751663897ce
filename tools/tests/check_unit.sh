#!/usr/bin/env bash
# systemd-analyze verify on the user unit, as the package installs it but with ExecStart's
# /usr/bin/qeldrive replaced by the build's (verify wants the program to exist), instantiated
# for the personal domain. Skipped (77) without systemd-analyze.
#   check_unit.sh UNIT QELDRIVE
set -euo pipefail
unit=$1 qeldrive=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed (package systemd)"; exit 77; }
grep -q '^ExecStart=/usr/bin/qeldrive mount ' "$unit" || { echo "$unit: ExecStart does not run /usr/bin/qeldrive mount"; exit 1; }
grep -q '^Type=notify$' "$unit" || { echo "$unit: not Type=notify"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime"
name=$(basename "$unit")
sed "s|/usr/bin/qeldrive|$qeldrive|g" "$unit" > "$scratch/${name/@./@personal.}"
# The man page is the package's, not the build's: not looked for here.
XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze verify --user --man=no "$scratch/${name/@./@personal.}"
echo "verified $name"
