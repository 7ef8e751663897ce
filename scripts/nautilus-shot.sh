#!/usr/bin/env bash
# A manual check of the GNOME Files extension (not run in CI): shows folders of a drive served by
# the reference host in GNOME Files, with the extension loaded, on a virtual display, and saves a
# screenshot of each window side by side in one PNG.
#
#   scripts/nautilus-shot.sh [options] FOLDER... OUT.png
#   scripts/nautilus-shot.sh [options] --demo OUT.png
#   scripts/nautilus-shot.sh [options] --mount OUT.png
#   scripts/nautilus-shot.sh [options] --sidebar OUT.png
#
# It installs what it needs with apt when missing (GNOME Files brings gvfs, which is why this is
# not in scripts/setup.sh), builds qeldrive and the module when they are not built, links the
# module into GNOME Files' extension folder with `qeldrive install-nautilus` (the emblems go to a
# private icons folder), starts `qeldrive host` with a private group container, then GNOME Files
# under Xvfb in a session bus of its own. Everything it started is ended and everything it made is
# removed when it exits; a link to the module that was there before is put back.
set -euo pipefail

usage() {
  cat <<EOF
usage: $0 [options] FOLDER... OUT.png
       $0 [options] --demo OUT.png
       $0 [options] --mount OUT.png
       $0 [options] --sidebar OUT.png

Shows each FOLDER in a GNOME Files window with the Qel Drive extension and saves the
windows side by side as OUT.png. The folders are served by the reference host: the drive is
the parent of the first FOLDER and each FOLDER's first component below it is a writable
domain, unless --drive and --domain say otherwise.

--demo makes a drive of its own with one item in each state the reference host shows:
synced (Notes.txt, Photos), excluded (draft.tmp), conflict (Clash.txt) and read-only
(archive/Handbook.txt); syncing, waiting and error never come from the reference host.

--mount makes the same drive and mounts its domains with \`qeldrive mount\`, the personal
one at "Qel Drive" and the read-only one at "Archive": GNOME Files shows each mount point
(every emblem the mounted files have), then the context menu of the first file of the
personal one (its Qel Drive entries and whatever else the module offers there).

--sidebar mounts the demo drive's domains as the user unit does (\`qeldrive mount --mkdir
--bookmark\`): the personal one at "~/Qel Drive" of the session's home, which GNOME Files
lists by itself as a mount, and the read-only one at "Archive" outside it, which it lists
through the bookmark the mount adds while it serves; the window shows the personal one.

options:
  --build DIR          the build folder (default: build/default, built when needed)
  --drive DIR          the host's drive folder
  --domain ID[:readonly]  a domain of the drive (repeatable; replaces the default ones)
  --settle SECONDS     how long to let the emblems come once a window shows (default 4)
  --help               show this text
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/default"
drive=""
domains=()
settle=4
demo=0
mount=0
sidebar=0
operands=()
while (($#)); do
  case "$1" in
    --help | -h) usage; exit 0 ;;
    --demo) demo=1 ;;
    --mount) demo=1; mount=1 ;;
    --sidebar) demo=1; sidebar=1 ;;
    --build | --drive | --domain | --settle)
      [[ $# -ge 2 && -n "$2" ]] || { echo "nautilus-shot: $1 needs a value" >&2; usage >&2; exit 2; }
      case "$1" in
        --build) build=$(realpath -m "$2") ;;
        --drive) drive=$(realpath -m "$2") ;;
        --domain) domains+=("$2") ;;
        --settle) settle="$2" ;;
      esac
      shift ;;
    -*) echo "nautilus-shot: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) operands+=("$1") ;;
  esac
  shift
done
if ((demo)); then
  ((${#operands[@]} == 1)) || { echo "nautilus-shot: --demo and --mount take OUT.png only" >&2; usage >&2; exit 2; }
else
  ((${#operands[@]} >= 2)) || { echo "nautilus-shot: give FOLDER... OUT.png" >&2; usage >&2; exit 2; }
fi
[[ "$settle" =~ ^[0-9]+$ ]] || { echo "nautilus-shot: --settle takes whole seconds" >&2; exit 2; }
out=$(realpath -m "${operands[-1]}")
folders=()
for f in "${operands[@]:0:${#operands[@]}-1}"; do
  [[ -d "$f" ]] || { echo "nautilus-shot: $f is not a folder" >&2; exit 2; }
  folders+=("$(realpath "$f")")
done

# ---- What it needs ----

packages=(nautilus xvfb x11-utils imagemagick dbus dbus-x11 libgtk-3-bin adwaita-icon-theme
          python3 pkg-config)
# Opening a context menu takes a key press on the virtual display; mounting takes FUSE.
((mount)) && packages+=(xdotool fuse3)
((sidebar)) && packages+=(fuse3)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "nautilus-shot: installing ${missing[*]}" >&2
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

qeldrive="$build/tools/qeldrive"
if [[ ! -x "$qeldrive" || ! -f "$build/tools/libqeldrive-nautilus.so" ]]; then
  [[ "$build" == "$root/build/default" ]] || { echo "nautilus-shot: nothing built in $build" >&2; exit 1; }
  (cd "$root" && bash scripts/setup.sh && cmake --preset default >/dev/null &&
     cmake --build build/default --target qeldrive qeldrive-nautilus)
fi
extensions=$(pkg-config --variable=extensiondir libnautilus-extension-4)
link="$extensions/libqeldrive-nautilus.so"

# ---- Everything it starts and makes goes at exit ----

work=$(mktemp -d /tmp/qeldrive-shot-XXXXXX)
host_pid=""
mount_pids=()
mount_points=()
xvfb_pid=""
session_pid=""
installed=0
previous_link=$(readlink "$link" 2>/dev/null || true)

stop() {  # PID: ends it, and waits for it within a bound
  local pid=$1
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  # The session's processes (GNOME Files and what its bus started) are one process group.
  if [[ -n "$session_pid" ]]; then
    kill -TERM -- "-$session_pid" 2>/dev/null || true
    sleep 0.5
    kill -KILL -- "-$session_pid" 2>/dev/null || true
  fi
  # Unmounted as a user would; each mount then ends, its record of where it is shown gone.
  for m in "${mount_points[@]}"; do fusermount3 -u -q "$m" 2>/dev/null || true; done
  for pid in "${mount_pids[@]}"; do stop "$pid"; done
  for m in "${mount_points[@]}"; do fusermount3 -u -z -q "$m" 2>/dev/null || true; done
  stop "$host_pid"
  stop "$xvfb_pid"
  if ((installed)); then
    "$qeldrive" install-nautilus --icons "$work/data/icons" --extension-dir "$extensions" \
      --remove >/dev/null || true
    [[ -z "$previous_link" ]] || ln -s "$previous_link" "$link"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to SECONDS for COMMAND to succeed.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

# ---- The drive ----

if ((demo)); then
  drive="$work/drive"
  mkdir -p "$drive/personal/Photos" "$drive/archive"
  echo "Notes from the meeting." >"$drive/personal/Notes.txt"
  echo "half-written thoughts" >"$drive/personal/draft.tmp"
  echo "the first version" >"$drive/personal/Clash.txt"
  echo "Read me; you cannot change me." >"$drive/archive/Handbook.txt"
  domains=(personal archive:readonly)
  folders=("$drive/personal" "$drive/archive")
fi
[[ -n "$drive" ]] || drive=$(dirname "${folders[0]}")
if ((${#domains[@]} == 0)); then
  for f in "${folders[@]}"; do
    if [[ "$f" == "$drive" ]]; then
      for d in "$drive"/*/; do [[ -d "$d" ]] && domains+=("$(basename "$d")"); done
    elif [[ "$f" == "$drive"/* ]]; then
      rest=${f#"$drive"/}
      domains+=("${rest%%/*}")
    else
      echo "nautilus-shot: $f is not in the drive $drive" >&2
      exit 2
    fi
  done
  # The host's own default (personal) when the drive has no folder yet.
  ((${#domains[@]} == 0)) || mapfile -t domains < <(printf '%s\n' "${domains[@]}" | sort -u)
fi
domain_args=()
for d in "${domains[@]}"; do domain_args+=(--domain "$d"); done

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"

"$qeldrive" install-nautilus --icons "$work/data/icons" --extension-dir "$extensions"
installed=1

container="$work/container"
"$qeldrive" host --container "$container" --drive "$drive" "${domain_args[@]}" \
  >"$work/host.log" 2>&1 &
host_pid=$!
wait_for 20 test -S "$container/overlay.sock" ||
  { cat "$work/host.log" >&2; echo "nautilus-shot: the host did not start" >&2; exit 1; }

if ((demo)); then
  # New contents on top of a revision that is not the current one: the host shows a conflict.
  clash=$("$qeldrive" files --container "$container" --json ls root | python3 -c '
import json, sys
for line in sys.stdin:
    item = json.loads(line)
    if item.get("filename") == "Clash.txt":
        print(item["identifier"])')
  python3 - "$container" "$clash" <<'EOF'
import json, os, socket, sys
container, item = sys.argv[1], sys.argv[2]
stage = os.path.join(container, "Provider", "personal", "stage")
os.makedirs(stage, exist_ok=True)
for folder in (os.path.dirname(os.path.dirname(stage)), os.path.dirname(stage), stage):
    os.chmod(folder, 0o700)
staged = os.path.join(stage, "conflicting")
with open(staged, "w") as f:
    f.write("edited elsewhere\n")
requests = [{"id": 1, "op": "hello", "version": 1},
            {"contents": staged, "domain": "personal", "id": 2, "item": item, "op": "modify",
             "revision": "not-the-current-one"}]
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(os.path.join(container, "provider.sock"))
s.sendall(b"".join(json.dumps(r, separators=(",", ":")).encode() + b"\n" for r in requests))
data = b""
while data.count(b"\n") < 2:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
replies = data.decode().splitlines()
if len(replies) < 2 or json.loads(replies[1]).get("ok") is not True:
    sys.exit("nautilus-shot: the host took no conflicting contents: " + data.decode())
EOF
fi

if ((mount)); then
  # One mount per domain; the windows show the mount points, not the drive folder.
  folders=()
  for pair in "personal:Qel Drive" "archive:Archive"; do
    point="$work/mounts/${pair#*:}"
    mkdir -p "$point"
    log="$work/mount-${pair%%:*}.log"
    "$qeldrive" mount --container "$container" --domain "${pair%%:*}" --poll 1 "$point" \
      >"$log" 2>&1 &
    mount_pids+=($!)
    mount_points+=("$point")
    wait_for 30 grep -q '^mounted ' "$log" ||
      { cat "$log" >&2; echo "nautilus-shot: the mount of ${pair%%:*} did not start" >&2; exit 1; }
    folders+=("$point")
  done
fi

if ((sidebar)); then
  # As the user unit runs it: the folder made when missing, bookmarked while mounted unless
  # GNOME Files lists the mount by itself.
  for pair in "personal:$work/home/Qel Drive" "archive:$work/mounts/Archive"; do
    point=${pair#*:}
    log="$work/mount-${pair%%:*}.log"
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" "$qeldrive" mount --container "$container" \
      --domain "${pair%%:*}" --mkdir --bookmark "$point" >"$log" 2>&1 &
    mount_pids+=($!)
    mount_points+=("$point")
    wait_for 30 grep -q '^mounted ' "$log" ||
      { cat "$log" >&2; echo "nautilus-shot: the mount of ${pair%%:*} did not start" >&2; exit 1; }
  done
  folders=("$work/home/Qel Drive")
fi

# ---- GNOME Files on a virtual display ----

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
wait_for 20 test -s "$work/display" ||
  { cat "$work/xvfb.log" >&2; echo "nautilus-shot: Xvfb did not start" >&2; exit 1; }
display=":$(head -n1 "$work/display")"

# A session bus of its own that starts no services: no gvfs daemons, no file indexer (GNOME Files
# asks for it and works without it), nothing that would slow GNOME Files down or outlive it.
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

# Runs inside the session bus: one window per folder, each captured once its emblems had time.
# With MENU set, the first window is then shown again with the context menu of its first item.
shoot() {
  local work=$1 settle=$2
  shift 2
  local i=0 folder id title first=
  for folder in "$@"; do
    title=$(basename "$folder")
    id=""
    # A request to open a window that reaches the first instance while it is still starting can
    # be lost: ask again, three times in all, 20 s apart.
    for _ in 1 2 3; do
      nautilus "$folder" >>"$work/nautilus.log" 2>&1 &
      for _ in $(seq 200); do
        id=$(xwininfo -root -tree 2>/dev/null |
          awk -v t="\"$title\": (\"org.gnome.Nautilus\"" 'index($0, t) {print $1; exit}')
        [[ -n "$id" ]] && break
        sleep 0.1
      done
      [[ -n "$id" ]] && break
    done
    [[ -n "$id" ]] || { echo "nautilus-shot: no GNOME Files window for $folder" >&2; return 1; }
    sleep "$settle"
    import -window "$id" "$work/shot-$i.png"
    [[ -n "$first" ]] || first=$id
    i=$((i + 1))
  done
  if [[ -n "${MENU:-}" ]]; then
    # A right click on the first item of the grid (GNOME Files 43's layout under this setup:
    # the sidebar, then the items in rows from the top left), through the X server's test
    # extension, as a user's input comes: GTK takes no events sent to a window, and without a
    # window manager the keyboard does not reach it. The menu is a window of its own, so the
    # whole screen is captured, cut to the first window and what lies below it.
    local x y
    xdotool windowraise "$first" 2>>"$work/nautilus.log" || true
    read -r x y < <(xwininfo -id "$first" |
      awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}')
    xdotool mousemove $((x + 335)) $((y + 120)) click 3
    sleep 2
    local geometry
    geometry=$(xwininfo -id "$first" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
      /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h+260 "+" x "+" y}')
    import -window root -crop "$geometry" "$work/shot-menu.png"
  fi
  nautilus -q >>"$work/nautilus.log" 2>&1 || true
}
export -f shoot

# GSK_RENDERER=cairo: GTK's default renderer on a virtual display is software OpenGL, whose
# frames can hold GNOME Files' main thread for a minute on a busy machine.
env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$display" \
  GDK_BACKEND=x11 GSK_RENDERER=cairo GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_A11Y=none LANG=C.UTF-8 \
  GIO_USE_VFS=local GIO_USE_VOLUME_MONITOR=unix QELDRIVE_CONTAINER="$container" \
  MENU=$( ((mount)) && echo 1 || true) setsid --wait dbus-run-session --config-file="$work/session.conf" -- bash -c 'shoot "$@"' shoot "$work" "$settle" "${folders[@]}" \
  >>"$work/nautilus.log" 2>&1 &
session_pid=$!
if ! wait "$session_pid"; then
  tail -n 30 "$work/nautilus.log" >&2
  echo "nautilus-shot: GNOME Files did not show every folder" >&2
  exit 1
fi

shots=()
for i in "${!folders[@]}"; do shots+=("$work/shot-$i.png"); done
((mount)) && shots+=("$work/shot-menu.png")
mkdir -p "$(dirname "$out")"
convert "${shots[@]}" +append "$out"
echo "nautilus-shot: $out (${folders[*]})"
