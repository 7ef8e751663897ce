# Shared by bench/mount_vs_rclone.sh and bench/mount_workloads.sh, sourced after they set
# $work, $mnt1 (qeldrive mount), $mnt2 (rclone mount), $mount1 and $mount2 (their processes) and
# $host: messages, mount checks, bounded waits and the clean-up at exit (both mounts unmounted,
# their processes and the host ended, $work removed unless something under it is still mounted).
# shellcheck shell=bash

say() { echo "$*" >&2; }

mounted() { mountpoint -q -- "$1" 2>/dev/null; }

# Waits up to $2 seconds for process $1 to end; 0 if it did.
wait_gone() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}

unmount() {
  local m=$1 i
  mounted "$m" || return 0
  for ((i = 0; i < 20; i++)); do
    fusermount3 -u -- "$m" 2>/dev/null && return 0
    mounted "$m" || return 0
    sleep 0.25
  done
  say "fusermount3 -u $m keeps failing: detaching it (-uz)"
  fusermount3 -uz -- "$m" 2>/dev/null || true
}

cleanup() {
  set +e
  trap - INT TERM
  unmount "$mnt1"
  unmount "$mnt2"
  local p
  for p in "$mount1" "$mount2"; do
    [[ -n "$p" ]] || continue
    if ! wait_gone "$p" 10; then
      kill "$p" 2>/dev/null
      wait_gone "$p" 5 || kill -KILL "$p" 2>/dev/null
    fi
  done
  [[ -n "$mount1" ]] && wait "$mount1" 2>/dev/null
  if [[ -n "$host" ]]; then
    kill "$host" 2>/dev/null
    wait "$host" 2>/dev/null
  fi
  if grep -qF " $work/" /proc/mounts; then
    say "something under $work is still mounted: leaving it"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
