#!/usr/bin/env bash
# `qeldrive mount` against `rclone mount` of the same drive folder (local backend, full VFS cache)
# and against the drive folder itself, as whole processes side by side in one run: `ls -lR` of a
# tree of small files, reading and writing one big file, creating many small files. Prints each
# figure in seconds, the ratios qeldrive/rclone and qeldrive/drive folder, and whether each goal
# holds: every qeldrive figure at least as fast as rclone's; warm listing and warm reads within 2x
# of the drive folder itself.
#
#   bash bench/mount_vs_rclone.sh [--files N] [--big-mib M] [--qeldrive PATH]
#   # defaults: 10000 files, 1024 MiB, build/default/tools/qeldrive
#
# Needs fuse3 (/dev/fuse, fusermount3), rclone and python3. The temporary folder goes under
# TMPDIR (default /tmp) and needs room for about eight times the big file.
set -euo pipefail
export LC_ALL=C

usage() {
  echo "usage: bash bench/mount_vs_rclone.sh [--files N] [--big-mib M] [--qeldrive PATH]"
}
bad() { usage >&2; exit 2; }
files=10000
big_mib=1024
qeldrive=
while (($#)); do
  case $1 in
    --files) (($# >= 2)) || bad; files=$2; shift 2 ;;
    --big-mib) (($# >= 2)) || bad; big_mib=$2; shift 2 ;;
    --qeldrive) (($# >= 2)) || bad; qeldrive=$(realpath -m -- "$2"); shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) bad ;;
  esac
done
[[ $files =~ ^[1-9][0-9]*$ && $big_mib =~ ^[1-9][0-9]*$ ]] || bad
cd "$(dirname "$0")/.."
qeldrive=${qeldrive:-$PWD/build/default/tools/qeldrive}

[[ -x "$qeldrive" ]] || { echo "no $qeldrive: build it first" >&2; exit 2; }
"$qeldrive" mount --help >/dev/null 2>&1 || { echo "$qeldrive has no mount command" >&2; exit 2; }
for tool in rclone fusermount3 python3 mountpoint; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
[[ -c /dev/fuse ]] || { echo "no /dev/fuse" >&2; exit 2; }

small_files=1000   # files in the small-files figure
small_size=1024    # bytes each
reps=3             # repetitions of every figure; the median counts
big_bytes=$((big_mib * 1024 * 1024))

tmp=${TMPDIR:-/tmp}
need_kib=$(((8 * big_mib + 512) * 1024))
free_kib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
((free_kib >= need_kib)) ||
  { echo "$tmp has $((free_kib / 1024)) MiB free, needs $((need_kib / 1024)): set TMPDIR" >&2; exit 2; }

work=$(mktemp -d "$tmp/mount-bench.XXXXXX")
container="$work/container"
drive="$work/drive"
folder="$drive/personal"        # the domain folder, what both mounts show
mnt1="$work/qeldrive-mount"     # (a) qeldrive mount
mnt2="$work/rclone-mount"       # (c) rclone mount
rcache="$work/rclone-cache"
host=
mount1=      # the qeldrive mount process
mount2=      # the rclone daemon

# say, mounted, wait_gone, unmount, and the clean-up at exit of both mounts, the host and $work.
source bench/mount_common.sh  # (the working folder is the repository's top)

# One process for the loops, so start-up costs do not count: making the tree, making small files
# (timing itself), waiting for files to show in the drive folder (printing the time they did),
# dropping files from the page cache.
helper="$work/helper.py"
cat >"$helper" <<'EOF'
import os, sys, time

def wait(check, timeout):
    end = time.time() + timeout
    while True:
        if check():
            print(f"{time.time():.6f}")
            return 0
        if time.time() > end:
            return 1
        time.sleep(0.01)

def full_files(folder, count, size):
    try:
        n = 0
        with os.scandir(folder) as it:
            for e in it:
                if e.is_file(follow_symlinks=False) and e.stat(follow_symlinks=False).st_size == size:
                    n += 1
        return n >= count
    except FileNotFoundError:
        return False

def size_is(path, size):
    try:
        return os.stat(path).st_size == size
    except FileNotFoundError:
        return False

cmd, args = sys.argv[1], sys.argv[2:]
if cmd == "tree":  # ROOT FILES SIZE: FILES files over 10 folders
    root, count, size = args[0], int(args[1]), int(args[2])
    folders = min(10, count)
    data = os.urandom(size)
    for f in range(folders):
        d = os.path.join(root, "dir-%02d" % f)
        os.makedirs(d)
        for i in range(f, count, folders):
            with open(os.path.join(d, "file-%06d" % i), "wb") as out:
                out.write(data)
elif cmd == "small":  # FOLDER COUNT SIZE: prints the seconds taken
    folder, count, size = args[0], int(args[1]), int(args[2])
    data = os.urandom(size)
    start = time.perf_counter()
    for i in range(count):
        fd = os.open(os.path.join(folder, "small-%05d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, data)
        os.close(fd)
    print(f"{time.perf_counter() - start:.6f}")
elif cmd == "wait-files":  # FOLDER COUNT SIZE TIMEOUT: prints the time they are all there
    sys.exit(wait(lambda: full_files(args[0], int(args[1]), int(args[2])), float(args[3])))
elif cmd == "wait-size":  # FILE SIZE TIMEOUT
    sys.exit(wait(lambda: size_is(args[0], int(args[1])), float(args[2])))
elif cmd == "wait-gone":  # PATH TIMEOUT
    sys.exit(wait(lambda: not os.path.lexists(args[0]), float(args[1])))
elif cmd == "evict":  # PATH...: drops each file's clean pages from the page cache
    for top in args:
        for d, _, names in os.walk(top):
            for n in names:
                try:
                    fd = os.open(os.path.join(d, n), os.O_RDONLY | os.O_NOFOLLOW)
                except OSError:
                    continue
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                os.close(fd)
EOF
py() { python3 "$helper" "$@"; }

say "making $files files in 10 folders and a file of $big_mib MiB (random bytes)"
mkdir -p "$folder" "$mnt1" "$mnt2" "$rcache"
: >"$work/rclone.conf"
py tree "$folder/tree" "$files" 100
dd if=/dev/urandom of="$work/random.bin" bs=1M count="$big_mib" status=none
cp "$work/random.bin" "$folder/big.bin"
sync

"$qeldrive" host --container "$container" --drive "$drive" 2>"$work/host.log" &
host=$!
for _ in $(seq 1 600); do
  [[ -S "$container/provider.sock" ]] && break
  sleep 0.05
done
[[ -S "$container/provider.sock" ]] || { echo "the host did not start" >&2; exit 1; }

mount_qeldrive() {
  "$qeldrive" mount --container "$container" "$mnt1" >"$work/mount1.out" 2>>"$work/mount1.err" &
  mount1=$!
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qxF "mounted $mnt1" "$work/mount1.out" && return 0
    kill -0 "$mount1" 2>/dev/null || break
    sleep 0.05
  done
  echo "qeldrive mount did not say it mounted; its output:" >&2
  cat "$work/mount1.out" "$work/mount1.err" >&2
  exit 1
}
unmount_qeldrive() {
  unmount "$mnt1"
  wait_gone "$mount1" 60 || { echo "qeldrive mount did not end after fusermount3 -u" >&2; exit 1; }
  local status=0
  wait "$mount1" || status=$?
  ((status == 0)) || say "qeldrive mount exited with status $status"
  mount1=
  local left
  left=$({ find "$container/Mount/personal" -type f 2>/dev/null || true; } | wc -l)
  ((left == 0)) || say "qeldrive mount left $left files in Mount/personal"
}
mount_rclone() {
  rclone mount "$folder" "$mnt2" --vfs-cache-mode full --cache-dir "$rcache" \
    --config "$work/rclone.conf" --log-file "$work/rclone.log" --daemon
  local i p
  for ((i = 0; i < 600; i++)); do
    mounted "$mnt2" && break
    sleep 0.05
  done
  mounted "$mnt2" || { echo "rclone mount did not mount" >&2; exit 1; }
  # The daemon's id, to end it should unmounting fail: the process mounting this very folder.
  mount2=
  for p in /proc/[0-9]*; do
    if { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qF "rclone mount $folder $mnt2 "; then
      mount2=${p#/proc/}
      break
    fi
  done
}
unmount_rclone() {
  unmount "$mnt2"
  if [[ -n "$mount2" ]]; then
    wait_gone "$mount2" 60 || { echo "rclone did not end after fusermount3 -u" >&2; exit 1; }
  fi
  mount2=
}

dropped=no
drop_caches() {
  sync
  if (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
    dropped=yes
  else
    py evict "$folder" "$container" "$rcache"
  fi
}

# Makes target $1 (qeldrive, drive or rclone) cold: a fresh mount with empty caches, and the drive
# folder's pages out of the page cache.
cold() {
  case $1 in
    qeldrive)
      unmount_qeldrive
      rm -rf "$container/Host/Cache/personal"
      drop_caches
      mount_qeldrive
      ;;
    rclone)
      unmount_rclone
      rm -rf "$rcache"
      mkdir -p "$rcache"
      drop_caches
      mount_rclone
      ;;
    drive) drop_caches ;;
  esac
}
dir_of() {
  case $1 in
    qeldrive) echo "$mnt1" ;;
    drive) echo "$folder" ;;
    rclone) echo "$mnt2" ;;
  esac
}

# Seconds the command takes.
timed() {
  local start=$EPOCHREALTIME
  "$@"
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
# The median; a "timeout" counts as longer than any figure.
median() {
  printf '%s\n' "$@" | sed 's/^timeout$/1e12/' | sort -g |
    awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; print (m == "1e12") ? "timeout" : m }'
}
listing() { ls -lR "$1" >/dev/null; }
reading() { dd if="$1" of=/dev/null bs=1M status=none; }
writing() { dd if="$work/random.bin" of="$1" bs=1M status=none; }

declare -A R     # R[figure,target]: seconds
targets=(qeldrive drive rclone)

mount_qeldrive
mount_rclone

say "1. ls -lR, cold and warm ($reps times each)"
declare -A cold_list warm_list
for ((rep = 1; rep <= reps; rep++)); do
  for t in "${targets[@]}"; do
    cold "$t"
    cold_list[$t]+=" $(timed listing "$(dir_of "$t")/tree")"
    warm_list[$t]+=" $(timed listing "$(dir_of "$t")/tree")"
  done
done
for t in "${targets[@]}"; do
  # shellcheck disable=SC2086
  R[lscold,$t]=$(median ${cold_list[$t]})
  # shellcheck disable=SC2086
  R[lswarm,$t]=$(median ${warm_list[$t]})
  # What ls -lR itself shows, as the listing timed above.
  # shellcheck disable=SC2010
  seen=$(ls -lR "$(dir_of "$t")/tree" | grep -c '^-' || true)
  ((seen == files)) || say "ls -lR through $t shows $seen files, not $files"
done

say "2. reading $big_mib MiB, cold and warm ($reps times each)"
declare -A cold_read warm_read
for ((rep = 1; rep <= reps; rep++)); do
  for t in "${targets[@]}"; do
    cold "$t"
    cold_read[$t]+=" $(timed reading "$(dir_of "$t")/big.bin")"
    warm_read[$t]+=" $(timed reading "$(dir_of "$t")/big.bin")"
  done
done
for t in "${targets[@]}"; do
  # shellcheck disable=SC2086
  R[readcold,$t]=$(median ${cold_read[$t]})
  # shellcheck disable=SC2086
  R[readwarm,$t]=$(median ${warm_read[$t]})
done
cmp -s "$work/random.bin" "$mnt1/big.bin" || say "qeldrive mount: big.bin reads other bytes"

say "3. writing $big_mib MiB ($reps times)"
declare -A write_list written_list
for ((rep = 1; rep <= reps; rep++)); do
  for t in "${targets[@]}"; do
    dir=$(dir_of "$t")
    name="written-$t-$rep.bin"
    cat "$work/random.bin" >/dev/null   # the source in the page cache
    sync
    start=$EPOCHREALTIME
    writing "$dir/$name"
    write_list[$t]+=" $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f", b - a }')"
    if [[ $t != drive ]]; then
      if there=$(py wait-size "$folder/$name" "$big_bytes" 900); then
        written_list[$t]+=" $(awk -v a="$start" -v b="$there" 'BEGIN { printf "%.6f", b - a }')"
      else
        say "$t: $name not whole in the drive folder after 900 s"
        written_list[$t]+=" timeout"
      fi
    fi
    cmp -s "$work/random.bin" "$folder/$name" || say "$t: $name in the drive folder holds other bytes"
    rm -f "$dir/$name"
    py wait-gone "$folder/$name" 60 >/dev/null || say "$t: $name still in the drive folder"
  done
done
for t in "${targets[@]}"; do
  # shellcheck disable=SC2086
  R[write,$t]=$(median ${write_list[$t]})
  # shellcheck disable=SC2086
  [[ $t == drive ]] || R[writedrive,$t]=$(median ${written_list[$t]})
done

say "4. creating $small_files files of $small_size bytes ($reps times)"
declare -A small_list there_list
for ((rep = 1; rep <= reps; rep++)); do
  for t in "${targets[@]}"; do
    sub="small-$t-$rep"
    mkdir "$(dir_of "$t")/$sub"
    sync
    start=$EPOCHREALTIME
    small_list[$t]+=" $(py small "$(dir_of "$t")/$sub" "$small_files" "$small_size")"
    if [[ $t != drive ]]; then
      if there=$(py wait-files "$folder/$sub" "$small_files" "$small_size" 900); then
        there_list[$t]+=" $(awk -v a="$start" -v b="$there" 'BEGIN { printf "%.6f\n", b - a }')"
      else
        say "$t: the files of $sub not all in the drive folder after 900 s"
        there_list[$t]+=" timeout"
      fi
    fi
  done
done
for t in "${targets[@]}"; do
  # shellcheck disable=SC2086
  R[small,$t]=$(median ${small_list[$t]})
  # shellcheck disable=SC2086
  [[ $t == drive ]] || R[smalldrive,$t]=$(median ${there_list[$t]})
done

unmount_qeldrive
unmount_rclone

# The table. "until in drive" rows are compared with the drive folder's own write.
row() {  # LABEL KEY DRIVE-KEY GOAL(rclone|both)
  local label=$1 key=$2 dkey=$3 goal=$4
  awk -v l="$label" -v q="${R[$key,qeldrive]}" -v d="${R[$dkey,drive]}" -v r="${R[$key,rclone]}" \
    -v g="$goal" 'BEGIN {
    qr = (q + 0 > 0 && r + 0 > 0) ? sprintf("%.2fx", q / r) : "-"
    qd = (q + 0 > 0 && d + 0 > 0) ? sprintf("%.2fx", q / d) : "-"
    ok = (q != "timeout") && (r == "timeout" || q + 0 <= r + 0)
    want = "<= rclone"
    if (g == "both") { ok = ok && q + 0 <= 2 * d; want = "<= rclone, <= 2x drive" }
    printf "%-28s %9s %9s %9s %10s %10s  %-22s %s\n", l, q, d, r, qr, qd, want, ok ? "yes" : "NO"
  }'
}
fmt() { awk -v v="$1" 'BEGIN { if (v ~ /^[0-9.]+$/) printf "%.3f", v; else print v }'; }
for k in "${!R[@]}"; do R[$k]=$(fmt "${R[$k]}"); done

echo "qeldrive mount, the drive folder, rclone mount (--vfs-cache-mode full): seconds"
echo "$files files in ls -lR, $big_mib MiB big file, $small_files small files of $small_size bytes;" \
  "medians of $reps runs;" \
  "page cache dropped: $( [[ $dropped == yes ]] && echo "drop_caches" || echo "per file (posix_fadvise), drop_caches not permitted")"
printf "%-28s %9s %9s %9s %10s %10s  %-22s %s\n" figure qeldrive drive rclone q/rclone q/drive goal holds
row "ls -lR cold" lscold lscold rclone
row "ls -lR warm" lswarm lswarm both
row "read $big_mib MiB cold" readcold readcold rclone
row "read $big_mib MiB warm" readwarm readwarm both
row "write $big_mib MiB (close)" write write rclone
row "write $big_mib MiB (in drive)" writedrive write rclone
row "$small_files small files (close)" small small rclone
row "$small_files small files (in drive)" smalldrive small rclone
echo "(in drive): from the start of the writing until the drive folder holds every byte; rclone" \
  "sends a file 5 s after its last close (its default --vfs-write-back)"
