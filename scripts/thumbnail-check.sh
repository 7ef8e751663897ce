#!/usr/bin/env bash
# A by-hand check of the mount (not run in CI): GNOME Files showing a mounted folder of pictures
# downloads none of them; a picture opened in a viewer is downloaded, that one only; then whether
# its thumbnail comes when GNOME Files shows the folder again.
#
#   scripts/thumbnail-check.sh [options] [OUTDIR]
#
# It makes a drive of its own (Pictures: 40 PNG and 40 JPEG files), serves it with `qeldrive host`
# behind a small proxy that writes down every `fetch` request the mount sends, mounts it with
# `qeldrive mount`, and runs GNOME Files on Xvfb in a session bus of its own (no services, as
# scripts/nautilus-shot.sh does) with a private home. Screenshots and logs go to OUTDIR. Every
# wait has a bound; everything it started is ended, the mount unmounted and its temporary folder
# removed when it exits.
set -euo pipefail

usage() {
  cat <<EOF
usage: $0 [options] [OUTDIR]

Shows a mounted folder of 40 PNG and 40 JPEG files in GNOME Files on a virtual display and
checks that the host is asked for no contents; opens one picture in a viewer (ImageMagick's
display) and checks that the host is asked for that one; shows the folder again and tells
whether its thumbnail came, and why not; then removes GNOME's record of that picture's failed
thumbnail and shows the folder once more. Prints PASS or FAIL per step and saves the screenshots and logs in
OUTDIR (default: ./thumbnail-check).

options:
  --build DIR       the build folder (default: build/default, built when needed)
  --look SECONDS    how long GNOME Files shows the folder each time (default 10)
  --no-forget       skip step 4 (GNOME's record of the failed thumbnail removed)
  --no-trash        skip step 5 (GNOME Files asked to move a file of the mount to the Trash)
  --download-for-all  mount with the materialization policy off: the baseline, where GNOME
                    Files' thumbnails download every picture (the first step then fails)
  --help            show this text
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/default"
look=10
forget_step=1
trash_step=1
mount_options=()
operands=()
while (($#)); do
  case "$1" in
    --help | -h) usage; exit 0 ;;
    --no-forget) forget_step=0 ;;
    --no-trash) trash_step=0 ;;
    --download-for-all) mount_options+=(--download-for-all) ;;
    --build | --look)
      [[ $# -ge 2 && -n "$2" ]] || { echo "thumbnail-check: $1 needs a value" >&2; usage >&2; exit 2; }
      case "$1" in
        --build) build=$(realpath -m "$2") ;;
        --look) look="$2" ;;
      esac
      shift ;;
    -*) echo "thumbnail-check: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) operands+=("$1") ;;
  esac
  shift
done
((${#operands[@]} <= 1)) || { echo "thumbnail-check: one OUTDIR at most" >&2; usage >&2; exit 2; }
[[ "$look" =~ ^[1-9][0-9]*$ ]] || { echo "thumbnail-check: --look takes whole seconds" >&2; exit 2; }
out=$(realpath -m "${operands[0]:-thumbnail-check}")

# ---- What it needs ----

# GNOME Files brings gvfs, which CI does not want: these come with `setup.sh --desktop` only.
packages=(nautilus xvfb x11-utils imagemagick dbus-x11 libgdk-pixbuf2.0-bin fuse3 python3)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) || bash "$root/scripts/setup.sh" --desktop

qeldrive="$build/tools/qeldrive"
if [[ ! -x "$qeldrive" ]]; then
  [[ "$build" == "$root/build/default" ]] || { echo "thumbnail-check: nothing built in $build" >&2; exit 1; }
  (cd "$root" && bash scripts/setup.sh && cmake --preset default >/dev/null &&
     cmake --build build/default --target qeldrive)
fi
# Debian's ImageMagick, by its own path: the pictures and the screenshots are its.
convert=/usr/bin/convert
import=/usr/bin/import
viewer=/usr/bin/display

# ---- Everything it starts and makes goes at exit ----

work=$(mktemp -d /tmp/qeldrive-thumbs-XXXXXX)
mnt="$work/mnt"
host_pid=""
proxy_pid=""
mount_pid=""
xvfb_pid=""
bus_pid=""
files_pid=""
viewer_pid=""

stop() {  # PID: ends it, and waits for it within a bound
  local pid=$1
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_group() {  # PID of a process group leader: ends the group (GNOME Files and its thumbnailers)
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 30); do kill -0 -- "-$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

cleanup() {
  stop "$viewer_pid"
  stop_group "$files_pid"
  stop "$bus_pid"
  stop "$xvfb_pid"
  stop "$mount_pid"
  if mountpoint -q "$mnt" 2>/dev/null; then fusermount3 -u -z "$mnt" 2>/dev/null || true; fi
  stop "$proxy_pid"
  stop "$host_pid"
  # Never into a mount: whatever is still mounted stays, with the folder around it.
  if mountpoint -q "$mnt" 2>/dev/null; then
    echo "thumbnail-check: $mnt is still mounted; $work left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'echo "thumbnail-check: stopped by a failing command at line $LINENO" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to SECONDS for COMMAND to succeed.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

mkdir -p "$out" "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime" "$mnt"
chmod 700 "$work/runtime"
rm -rf "$out"/*.png "$out"/*.log "$out/thumbnails"

# ---- The drive: a folder of pictures ----

drive="$work/drive"
pictures="$drive/personal/Pictures"
mkdir -p "$pictures"
echo "Notes from the meeting." >"$drive/personal/Notes.txt"
for i in $(seq -w 1 40); do
  "$convert" -size 400x300 -seed "$i" plasma:fractal -blur 0x1 "PNG24:$pictures/picture-$i.png"
  "$convert" -size 400x300 -seed "$((100 + 10#$i))" plasma:fractal -quality 85 "$pictures/photo-$i.jpg"
done
bytes=$(du -sb "$pictures" | cut -f1)
echo "thumbnail-check: $(find "$pictures" -name '*.png' | wc -l) PNG and $(find "$pictures" -name '*.jpg' | wc -l) JPEG files, $bytes bytes"

# ---- The host, and a proxy before it that writes down each fetch ----

container="$work/container"
"$qeldrive" host --container "$container" --drive "$drive" --domain personal >"$work/host.log" 2>&1 &
host_pid=$!
wait_for 20 test -S "$container/provider.sock" ||
  { cat "$work/host.log" >&2; echo "thumbnail-check: the host did not start" >&2; exit 1; }
mv "$container/provider.sock" "$container/upstream-provider.sock"
: >"$work/fetches.log"
python3 - "$container/provider.sock" "$container/upstream-provider.sock" "$work/fetches.log" \
  >"$work/proxy.log" 2>&1 <<'EOF' &
# Forwards every byte both ways; writes down each request line whose op is fetch.
import asyncio, json, os, sys, time

listen, upstream, path = sys.argv[1:4]
log = open(path, "a", buffering=1)

def note(line):
    try:
        request = json.loads(line)
    except ValueError:
        return
    if isinstance(request, dict) and request.get("op") == "fetch":
        log.write("%.3f fetch %s\n" % (time.time(), json.dumps(request.get("item"))))

async def pump(reader, writer, scan):
    pending = b""
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
            if scan:
                pending += data
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    note(line)
                pending = pending[-(1 << 20):]  # a line that long is no fetch
    except OSError:
        pass
    finally:
        writer.close()

async def serve(reader, writer):
    try:
        up_reader, up_writer = await asyncio.open_unix_connection(upstream)
    except OSError:
        writer.close()
        return
    await asyncio.gather(pump(reader, up_writer, True), pump(up_reader, writer, False))

async def main():
    os.umask(0o077)
    server = await asyncio.start_unix_server(serve, path=listen)
    async with server:
        await server.serve_forever()

asyncio.run(main())
EOF
proxy_pid=$!
wait_for 20 test -S "$container/provider.sock" ||
  { cat "$work/proxy.log" >&2; echo "thumbnail-check: the proxy did not start" >&2; exit 1; }

fetches() { wc -l <"$work/fetches.log"; }
fetched_more() { (($(fetches) > $1)); }

# ---- The mount ----

"$qeldrive" mount --container "$container" --domain personal --verbose "${mount_options[@]}" "$mnt" \
  >"$work/mount.out" 2>"$work/mount.log" &
mount_pid=$!
wait_for 30 grep -q '^mounted ' "$work/mount.out" ||
  { cat "$work/mount.log" >&2; echo "thumbnail-check: the mount did not start" >&2; exit 1; }
folder="$mnt/Pictures"
wait_for 20 test -d "$folder" || { echo "thumbnail-check: no Pictures in the mount" >&2; exit 1; }
fstype=$(findmnt -n -o FSTYPE --target "$mnt")
echo "thumbnail-check: mounted at $mnt ($fstype)"

# ---- GNOME Files on a virtual display, in a session bus of its own ----

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
wait_for 20 test -s "$work/display" ||
  { cat "$work/xvfb.log" >&2; echo "thumbnail-check: Xvfb did not start" >&2; exit 1; }
display=":$(head -n1 "$work/display")"

# A bus that starts no services: no gvfs daemons, no file indexer (GNOME Files works without).
mkdir -p "$work/dbus-services"
cat >"$work/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
exec 4>"$work/bus"
dbus-daemon --config-file="$work/session.conf" --nofork --print-address=4 >"$work/bus.log" 2>&1 &
bus_pid=$!
exec 4>&-
wait_for 20 test -s "$work/bus" ||
  { cat "$work/bus.log" >&2; echo "thumbnail-check: no session bus" >&2; exit 1; }

# GSK_RENDERER=cairo: GTK's software OpenGL on a virtual display can hold GNOME Files for a minute.
session_env=(HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$display"
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")" GDK_BACKEND=x11 GSK_RENDERER=cairo
  GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_A11Y=none LANG=C.UTF-8 GIO_USE_VFS=local
  GIO_USE_VOLUME_MONITOR=unix)
thumbnails="$work/cache/thumbnails"

# How many windows GNOME Files has; whether it has more than N.
files_windows() {
  xwininfo -display "$display" -root -tree 2>/dev/null | grep -cF '("org.gnome.Nautilus"' || true
}
more_windows() { (($(files_windows) > $1)); }
group_gone() { ! kill -0 -- "-$1" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# The window of GNOME Files showing the folder, if there is one.
window() {
  xwininfo -display "$display" -root -tree 2>/dev/null |
    awk -v t="\"Pictures\": (\"org.gnome.Nautilus\"" 'index($0, t) {print $1; exit}'
}

# SHOT: GNOME Files shows the folder for --look seconds, in a process of its own, then quits.
show_folder() {
  local shot=$1 id=""
  # A request to open a window that reaches the first instance while it is still starting can
  # be lost: ask again, three times in all, 20 s apart.
  for _ in 1 2 3; do
    env "${session_env[@]}" setsid nautilus --new-window "$folder" >>"$work/nautilus.log" 2>&1 &
    [[ -n "$files_pid" ]] || files_pid=$!
    for _ in $(seq 200); do
      id=$(window)
      [[ -n "$id" ]] && break
      sleep 0.1
    done
    [[ -n "$id" ]] && break
  done
  [[ -n "$id" ]] || { tail -n 20 "$work/nautilus.log" >&2; echo "thumbnail-check: no GNOME Files window" >&2; return 1; }
  # Meanwhile: whether GNOME's thumbnail factory runs its thumbnailers in bubblewrap.
  for _ in $(seq $((look * 5))); do
    ps -eo sid=,comm= | awk -v s="$files_pid" '$1 == s && $2 == "bwrap" {f = 1} END {exit !f}' &&
      sandboxed=1
    sleep 0.2
  done
  "$import" -display "$display" -window "$id" "$out/$shot.png"
  env "${session_env[@]}" nautilus -q >>"$work/nautilus.log" 2>&1 || true
  wait_for 10 group_gone "$files_pid" || stop_group "$files_pid"
  files_pid=""
}

sandboxed=0

# What GNOME's thumbnail factory made or gave up on, for the file at PATH: "made", "failed" or "none".
md5_of() {
  python3 -c 'import hashlib, sys, urllib.parse
uri = "file://" + urllib.parse.quote(sys.argv[1], safe="/!$&'"'"'()*+,;=:@~")
print(hashlib.md5(uri.encode()).hexdigest())' "$1"
}
thumbnail_of() {
  local md5
  md5=$(md5_of "$1")
  for size in normal large x-large xx-large; do
    [[ -f "$thumbnails/$size/$md5.png" ]] && { echo "made ($size)"; return; }
  done
  [[ -f "$thumbnails/fail/gnome-thumbnail-factory/$md5.png" ]] && { echo "failed"; return; }
  echo "none"
}
# GIO's view of it: thumbnail::failed and thumbnail::is-valid, as GNOME Files reads them.
gio_thumbnail() {
  env "${session_env[@]}" gio info -a 'thumbnail::*' "$1" 2>&1 |
    awk '/thumbnail::/ {printf "%s%s %s", sep, $1, $2; sep=", "} END {if (!sep) printf "no thumbnail attributes"}'
}
gio_attribute() {  # ATTRIBUTE PATH: its value as GIO gives it
  env "${session_env[@]}" gio info -a "$1" "$2" 2>/dev/null | awk -v a="$1:" '$1 == a {print $2}'
}
count_in() {
  if [[ -d "$thumbnails/$1" ]]; then find "$thumbnails/$1" -name '*.png' | wc -l; else echo 0; fi
}
made() { echo $(($(count_in normal) + $(count_in large) + $(count_in x-large) + $(count_in xx-large))); }
refusals() { grep -c 'not downloading for' "$work/mount.log" || true; }

results=()
failed=0
verdict() {  # OK MESSAGE
  if [[ "$1" == 1 ]]; then results+=("PASS  $2"); else results+=("FAIL  $2"); failed=1; fi
}

# ---- 1: GNOME Files looks at the folder ----

before=$(fetches)
show_folder 1-looked
looked_fetches=$(($(fetches) - before))
looked_refused=$(refusals)
looked_failed=$(count_in fail)
looked_made=$(made)
echo "thumbnail-check: $look s of GNOME Files: $looked_fetches fetch requests, $looked_refused thumbnailer runs refused, $looked_failed failed and $looked_made made thumbnails; thumbnailers in bubblewrap: $( ((sandboxed)) && echo yes || echo no)"
verdict $((looked_fetches == 0)) "GNOME Files showing 80 pictures for $look s: $looked_fetches fetch requests reached the host"
verdict $((looked_refused > 0 && looked_failed > 0)) "GNOME Files did try to thumbnail them: $looked_refused thumbnailer runs refused, $looked_failed failed thumbnails recorded"

# ---- 2: a picture opened in a viewer ----

picture="$folder/photo-01.jpg"  # the first GNOME Files shows
before=$(fetches)
env "${session_env[@]}" "$viewer" -geometry +0+0 "$picture" >>"$work/viewer.log" 2>&1 &
viewer_pid=$!
wait_for 30 fetched_more "$before" || true
sleep 2  # the viewer reads it all and shows it
opened_fetches=$(($(fetches) - before))
"$import" -display "$display" -window root "$out/2-viewer.png" 2>/dev/null || true
stop "$viewer_pid"
viewer_pid=""
verdict $((opened_fetches == 1)) "opening photo-01.jpg in a viewer: $opened_fetches fetch requests"
fail_record="$thumbnails/fail/gnome-thumbnail-factory/$(md5_of "$picture").png"
echo "thumbnail-check: photo-01.jpg after the viewer: $(stat -c %b "$picture") blocks here; thumbnail $(thumbnail_of "$picture"); GIO: $(gio_thumbnail "$picture")"

# ---- 3: GNOME Files shows the folder again ----

before=$(fetches)
show_folder 3-again
again_fetches=$(($(fetches) - before))
again=$(thumbnail_of "$picture")
echo "thumbnail-check: GNOME Files again: $again_fetches fetch requests; photo-01.jpg's thumbnail: $again"
verdict $((again_fetches == 0)) "GNOME Files showing the folder again: $again_fetches fetch requests"
why=""
if [[ "$again" == made* ]]; then
  verdict 1 "photo-01.jpg, downloaded, has its thumbnail when GNOME Files shows the folder again"
else
  [[ -f "$fail_record" ]] &&
    why=" (GNOME's record of its failed thumbnail, thumbnails/fail/gnome-thumbnail-factory/${fail_record##*/} in $out, keeps it back until the file's modification time changes)"
  verdict $((${#why} > 0)) "photo-01.jpg, downloaded, has no thumbnail when GNOME Files shows the folder again$why"
fi

# ---- 4: GNOME's record of the failure removed ----

# What else would bring the thumbnail back: a new modification time from the host (a new version,
# which the thumbnailer may not download either) or the user clearing ~/.cache/thumbnails/fail.
if ((forget_step)) && [[ "$again" != made* && -f "$fail_record" ]]; then
  rm -f "$fail_record"
  # The mount keeps a file's bytes while the kernel keeps its inode: once it is forgotten (memory
  # reclaim, drop_caches) the bytes go and the thumbnailer is refused again.
  held_blocks=$(stat -c %b "$picture")
  before=$(fetches)
  refused_before=$(refusals)
  show_folder 4-record-removed
  forgot_fetches=$(($(fetches) - before))
  forgot_refused=$(($(refusals) - refused_before))
  forgot=$(thumbnail_of "$picture")
  echo "thumbnail-check: record removed: $forgot_fetches fetch requests, $forgot_refused thumbnailer runs refused, $(count_in fail) failed thumbnails; photo-01.jpg's thumbnail: $forgot"
  verdict $((forgot_fetches == 0)) "GNOME Files with photo-01.jpg's failed record removed: $forgot_fetches fetch requests"
  because=""
  ((held_blocks > 0)) ||
    because=" (its bytes were no longer held: st_blocks 0 before GNOME Files looked; the mount lets go of a file's bytes when the kernel forgets its inode)"
  verdict "$([[ "$forgot" == made* ]] && echo 1 || echo 0)" \
    "photo-01.jpg's thumbnail once its failed record is removed: $forgot$because"
fi

# ---- 5: GNOME Files asked to move a file of the mount to the Trash ----

# As its "Move to Trash" does: the same file operation, asked for over its bus.
if ((trash_step)); then
  notes="$mnt/Notes.txt"
  env "${session_env[@]}" setsid nautilus --new-window "$mnt" >>"$work/nautilus.log" 2>&1 &
  files_pid=$!
  wait_for 60 more_windows 0 ||
    { echo "thumbnail-check: no GNOME Files window for the Trash step" >&2; exit 1; }
  can_trash=$(gio_attribute access::can-trash "$notes")
  windows_before=$(files_windows)
  env "${session_env[@]}" timeout 30 gdbus call --session --dest org.gnome.Nautilus \
    --object-path /org/gnome/Nautilus/FileOperations2 \
    --method org.gnome.Nautilus.FileOperations2.TrashURIs "['file://$notes']" '{}' \
    >>"$work/nautilus.log" 2>&1 &
  trash_call=$!
  asked=0
  wait_for 20 more_windows "$windows_before" && asked=1
  sleep 1
  "$import" -display "$display" -window root "$out/5-trash.png"
  dialog=$(xwininfo -display "$display" -root -tree | grep -F '("org.gnome.Nautilus"' | grep -vF '"mnt":' | head -n1 | sed 's/^ *//')
  trash_folders=$(find "$drive/personal" -maxdepth 1 -name '.Trash*' | wc -l)
  env "${session_env[@]}" nautilus -q >>"$work/nautilus.log" 2>&1 || true
  wait_for 10 group_gone "$files_pid" || stop_group "$files_pid"
  files_pid=""
  stop "$trash_call"
  echo "thumbnail-check: Trash: access::can-trash $can_trash; a window of GNOME Files came: $dialog"
  verdict $((trash_folders == 0)) "GNOME Files' Move to Trash of Notes.txt: $trash_folders trash folders in the drive"
  verdict $((asked == 1)) "GNOME Files' Move to Trash of Notes.txt: it asks (see 5-trash.png)"
  verdict "$([[ -f "$drive/personal/Notes.txt" ]] && echo 1 || echo 0)" "Notes.txt is still in the drive (nothing deleted unasked)"
fi

# ---- The summary ----

# The mount ends by itself on SIGTERM, within its --timeout for what is left to send.
kill "$mount_pid"
wait_for 40 gone "$mount_pid" || kill -KILL "$mount_pid" 2>/dev/null || true
mount_status=0
wait "$mount_pid" || mount_status=$?
mount_pid=""
verdict $((mount_status == 0)) "the mount ended with status $mount_status (0: unmounted, nothing left to send)"
cp "$work/mount.log" "$out/mount.log"
cp "$work/host.log" "$out/host.log"
cp "$work/fetches.log" "$out/fetches.log"
cp "$work/nautilus.log" "$out/nautilus.log"
cp -r "$thumbnails" "$out/thumbnails" 2>/dev/null || true
grep 'opens not downloaded for' "$work/mount.log" || true
echo
printf '%s\n' "${results[@]}"
echo "screenshots and logs: $out"
if ((failed)); then echo "thumbnail-check: FAIL"; exit 1; fi
echo "thumbnail-check: PASS"
