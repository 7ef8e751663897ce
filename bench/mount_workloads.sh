#!/usr/bin/env bash
# What users run on a drive, as whole processes, one run each: `qeldrive mount` against
# `rclone mount` of the same drive folder (local backend, full VFS cache) and against the drive
# folder itself, side by side in one run:
#   - `git clone --no-hardlinks` of a local repository of about 4,000 files into each;
#   - `git status` in each clone once everything is in the drive folder, and again after the
#     kernel forgot its inodes and entries (`echo 2 > /proc/sys/vm/drop_caches`);
#   - `rsync -a` of 2,000 files into each, and the same `rsync -a` again with nothing changed.
# Prints each figure in seconds, the ratios qeldrive/rclone and qeldrive/drive folder, and whether
# each goal holds: `git status` after drop_caches within 2x the drive folder's; the second
# `rsync -a` within 1x rclone's.
#
#   bash bench/mount_workloads.sh [--repo-files N] [--rsync-files N] [--qeldrive PATH]
#   # defaults: 4000, 2000, build/default/tools/qeldrive
#
# Needs fuse3 (/dev/fuse, fusermount3), rclone, rsync, git and python3; root for drop_caches
# (without it the git status figure is taken with the caches as they are, and says so). The
# temporary folder goes under TMPDIR (default /tmp).
set -euo pipefail
export LC_ALL=C

usage() {
  echo "usage: bash bench/mount_workloads.sh [--repo-files N] [--rsync-files N] [--qeldrive PATH]"
}
bad() { usage >&2; exit 2; }
repo_files=4000
rsync_files=2000
qeldrive=
while (($#)); do
  case $1 in
    --repo-files) (($# >= 2)) || bad; repo_files=$2; shift 2 ;;
    --rsync-files) (($# >= 2)) || bad; rsync_files=$2; shift 2 ;;
    --qeldrive) (($# >= 2)) || bad; qeldrive=$(realpath -m -- "$2"); shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) bad ;;
  esac
done
[[ $repo_files =~ ^[1-9][0-9]*$ && $rsync_files =~ ^[1-9][0-9]*$ ]] || bad
cd "$(dirname "$0")/.."
qeldrive=${qeldrive:-$PWD/build/default/tools/qeldrive}

[[ -x "$qeldrive" ]] || { echo "no $qeldrive: build it first" >&2; exit 2; }
"$qeldrive" mount --help >/dev/null 2>&1 || { echo "$qeldrive has no mount command" >&2; exit 2; }
for tool in rclone rsync git fusermount3 python3 mountpoint; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
[[ -c /dev/fuse ]] || { echo "no /dev/fuse" >&2; exit 2; }

tmp=${TMPDIR:-/tmp}
work=$(mktemp -d "$tmp/mount-workloads.XXXXXX")
container="$work/container"
drive="$work/drive"
folder="$drive/personal"        # the domain folder, what both mounts show
mnt1="$work/qeldrive-mount"
mnt2="$work/rclone-mount"
rcache="$work/rclone-cache"
host=
mount1=      # the qeldrive mount process
mount2=      # the rclone daemon
settle_bound=600   # seconds a mount may take to have everything in the drive folder

# say, mounted, wait_gone, unmount, and the clean-up at exit of both mounts, the host and $work.
source bench/mount_common.sh  # (the working folder is the repository's top)

# One process for the loops: making the repository's and rsync's files, and waiting until the
# drive folder holds what a mount shows.
helper="$work/helper.py"
cat >"$helper" <<'EOF'
import os, sys, time

def sizes(root):
    out = {}
    for d, dirs, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            try:
                out[os.path.relpath(p, root)] = os.lstat(p).st_size
            except FileNotFoundError:
                pass
        for n in dirs:
            out[os.path.relpath(os.path.join(d, n), root) + "/"] = -1
    return out

cmd, args = sys.argv[1], sys.argv[2:]
if cmd == "files":  # ROOT COUNT SEED: COUNT text files of 200 to 8000 bytes in folders of 100
    root, count, seed = args[0], int(args[1]), int(args[2])
    import random
    r = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "drive", "mount", "queue", "reply", "item"]
    for i in range(count):
        d = os.path.join(root, "src", "m%03d" % (i // 100), "p%02d" % (i % 7))
        os.makedirs(d, exist_ok=True)
        size = r.randint(200, 8000)
        line = " ".join(r.choice(words) for _ in range(12)) + "\n"
        with open(os.path.join(d, "f%05d.txt" % i), "w") as out:
            out.write((line * (size // len(line) + 1))[:size])
elif cmd == "same":  # SHOWN BACKING TIMEOUT: waits until BACKING holds SHOWN's paths and sizes
    end = time.time() + float(args[2])
    while True:
        a, b = sizes(args[0]), sizes(args[1])
        if a == b:
            sys.exit(0)
        if time.time() > end:
            missing = [p for p in a if a[p] != b.get(p)]
            print(f"{len(missing)} paths differ, e.g. {missing[:3]}", file=sys.stderr)
            sys.exit(1)
        time.sleep(0.2)
EOF
py() { python3 "$helper" "$@"; }

say "making a git repository of $repo_files files and $rsync_files files for rsync"
mkdir -p "$folder" "$mnt1" "$mnt2" "$rcache" "$work/repo" "$work/rsync-src"
: >"$work/rclone.conf"
py files "$work/repo" "$repo_files" 1
git -C "$work/repo" init -q
git -C "$work/repo" add -A
git -C "$work/repo" -c user.name=bench -c user.email=bench@example.invalid commit -q -m files
py files "$work/rsync-src" "$rsync_files" 2

"$qeldrive" host --container "$container" --drive "$drive" 2>"$work/host.log" &
host=$!
for _ in $(seq 1 600); do
  [[ -S "$container/provider.sock" ]] && break
  sleep 0.05
done
[[ -S "$container/provider.sock" ]] || { echo "the host did not start" >&2; exit 1; }

: >"$work/mount1.out"
"$qeldrive" mount --container "$container" "$mnt1" >"$work/mount1.out" 2>>"$work/mount1.err" &
mount1=$!
for ((i = 0; i < 600; i++)); do
  grep -qxF "mounted $mnt1" "$work/mount1.out" && break
  kill -0 "$mount1" 2>/dev/null || break
  sleep 0.05
done
grep -qxF "mounted $mnt1" "$work/mount1.out" ||
  { echo "qeldrive mount did not say it mounted:" >&2; cat "$work/mount1.err" >&2; exit 1; }

rclone mount "$folder" "$mnt2" --vfs-cache-mode full --cache-dir "$rcache" \
  --config "$work/rclone.conf" --log-file "$work/rclone.log" --daemon
for ((i = 0; i < 600; i++)); do
  mounted "$mnt2" && break
  sleep 0.05
done
mounted "$mnt2" || { echo "rclone mount did not mount" >&2; exit 1; }
for p in /proc/[0-9]*; do
  if { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qF "rclone mount $folder $mnt2 "; then
    mount2=${p#/proc/}
    break
  fi
done

forgot=no
forget() {  # the kernel forgets inodes and entries, as memory pressure makes it
  sync
  if (echo 2 >/proc/sys/vm/drop_caches) 2>/dev/null; then forgot=yes; fi
}

# Each target's folder for a workload $1: in the mount, or in the drive folder itself.
targets=(qeldrive drive rclone)
dir_of() {
  case $1 in
    qeldrive) echo "$mnt1/$2-q" ;;
    drive) echo "$folder/$2-d" ;;
    rclone) echo "$mnt2/$2-r" ;;
  esac
}
backing_of() {  # where the target's folder is in the drive folder
  case $1 in
    qeldrive) echo "$folder/$2-q" ;;
    drive) echo "$folder/$2-d" ;;
    rclone) echo "$folder/$2-r" ;;
  esac
}
# Waits until everything shown in target $1's folder $2 is in the drive folder (and, for
# qeldrive, nothing is pending); a figure taken after this one starts on a settled drive.
settled() {
  [[ $1 == drive ]] && return 0
  py same "$(dir_of "$1" "$2")" "$(backing_of "$1" "$2")" "$settle_bound" ||
    say "$1: $2 not all in the drive folder after $settle_bound s"
  if [[ $1 == qeldrive ]]; then
    local i
    for ((i = 0; i < settle_bound * 5; i++)); do
      [[ -z $("$qeldrive" mount --pending --container "$container") ]] && return 0
      sleep 0.2
    done
    say "qeldrive: changes still pending after $settle_bound s"
  fi
}

timed() {  # seconds the command takes (its output thrown away)
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }'
}

declare -A R   # R[figure,target]: seconds

say "1. git clone of $repo_files files"
for t in "${targets[@]}"; do
  R[clone,$t]=$(timed git clone -q --no-hardlinks "$work/repo" "$(dir_of "$t" clone)")
done
for t in "${targets[@]}"; do settled "$t" clone; done

say "2. git status, then git status after drop_caches"
for t in "${targets[@]}"; do
  R[status,$t]=$(timed git -C "$(dir_of "$t" clone)" status --porcelain)
done
for t in "${targets[@]}"; do
  forget
  R[statusforgot,$t]=$(timed git -C "$(dir_of "$t" clone)" status --porcelain)
  changed=$(git -C "$(dir_of "$t" clone)" status --porcelain | wc -l)
  ((changed == 0)) || say "$t: git status shows $changed changed files"
done

say "3. rsync -a of $rsync_files files, twice"
for t in "${targets[@]}"; do
  R[rsync1,$t]=$(timed rsync -a "$work/rsync-src/" "$(dir_of "$t" rsync)/")
done
for t in "${targets[@]}"; do settled "$t" rsync; done
for t in "${targets[@]}"; do
  sent=$(rsync -a --dry-run --itemize-changes "$work/rsync-src/" "$(dir_of "$t" rsync)/" |
    grep -c '^[<>]' || true)
  R[rsync2,$t]=$(timed rsync -a "$work/rsync-src/" "$(dir_of "$t" rsync)/")
  R[rsync2sent,$t]=$sent
done

unmount "$mnt1"
wait_gone "$mount1" 60 || say "qeldrive mount did not end after fusermount3 -u"
status=0
wait "$mount1" || status=$?
((status == 0)) || say "qeldrive mount exited with status $status"
mount1=
unmount "$mnt2"

row() {  # LABEL KEY GOAL(none|drive2|rclone1)
  awk -v l="$1" -v q="${R[$2,qeldrive]}" -v d="${R[$2,drive]}" -v r="${R[$2,rclone]}" \
    -v g="$3" 'BEGIN {
    qr = (q + 0 > 0 && r + 0 > 0) ? sprintf("%.2fx", q / r) : "-"
    qd = (q + 0 > 0 && d + 0 > 0) ? sprintf("%.2fx", q / d) : "-"
    if (g == "drive2") { want = "<= 2x drive"; ok = (q + 0 <= 2 * d) ? "yes" : "NO" }
    else if (g == "rclone1") { want = "<= rclone"; ok = (q + 0 <= r + 0) ? "yes" : "NO" }
    else { want = "-"; ok = "" }
    printf "%-34s %9s %9s %9s %10s %10s  %-12s %s\n", l, q, d, r, qr, qd, want, ok
  }'
}
echo "qeldrive mount, the drive folder, rclone mount (--vfs-cache-mode full): seconds, one run each"
echo "git repository of $repo_files files; rsync of $rsync_files files;" \
  "drop_caches: $( [[ $forgot == yes ]] && echo "echo 2 (inodes and entries)" || echo "not permitted: caches as they were")"
printf "%-34s %9s %9s %9s %10s %10s  %-12s %s\n" figure qeldrive drive rclone q/rclone q/drive goal holds
row "git clone" clone none
row "git status" status none
row "git status after drop_caches" statusforgot drive2
row "rsync -a, first" rsync1 none
row "rsync -a, again (nothing changed)" rsync2 rclone1
echo "files the second rsync -a would send (rsync --dry-run --itemize-changes):" \
  "qeldrive ${R[rsync2sent,qeldrive]}, drive ${R[rsync2sent,drive]}, rclone ${R[rsync2sent,rclone]}"
