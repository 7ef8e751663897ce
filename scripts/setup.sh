#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the demo need.
# Idempotent: apt-get runs only when something is missing.
#
#   scripts/setup.sh             what the build, the tests, the benchmarks and the demo need
#   scripts/setup.sh --desktop   also GNOME Files on a virtual display, for the by-hand checks
#                                (scripts/thumbnail-check.sh); GNOME Files brings gvfs, which CI
#                                does not want
set -euo pipefail

desktop=0
case "${1:-}" in
  "") ;;
  --desktop) desktop=1 ;;
  *) echo "usage: $0 [--desktop]" >&2; exit 2 ;;
esac

packages=(
  cmake ninja-build pkg-config g++ clang-14 libclang-rt-14-dev clang-format
  libsimdjson-dev          # reply and line decoding (both links)
  libgtest-dev libgmock-dev # tests
  libbenchmark-dev         # bench/
  libplist-dev             # Info.plist lookup
  libsystemd-dev           # unified-logging stand-in writes to the journal; sd_notify
  systemd                  # systemd-analyze: the test that verifies the user unit
  uuid-dev                 # staging names for uploads
  libutf8proc-dev          # filename extensions: grapheme cluster boundaries of file names
  libcairo2-dev            # Finder badges: on-demand drawing of badge images
  librsvg2-dev             # Finder badges: symbolic icons drawn from SVG
  adwaita-icon-theme       # Finder badges: the symbolic icons the badge symbols map to
  binutils                 # nm and readelf: the test that the two bundles share no code
  libnautilus-extension-dev # the GNOME Files extension module (desktop/nautilus)
  libfuse3-dev fuse3       # qeldrive mount (desktop/mount): libfuse 3 and fusermount3
  attr                     # setfattr/getfattr: the mount's custom actions in the demo
  libglib2.0-bin           # gio: the mount test of the desktop's Trash
  bubblewrap               # bwrap: the mount test of a sandboxed thumbnailer
  rclone                   # bench/mount_*.sh: the FUSE mount a Linux user would compare
  rsync                    # bench/mount_workloads.sh: rsync -a into the mount, run twice
  dpkg-dev file            # cpack -G DEB: dpkg-shlibdeps computes the package's dependencies
  help2man                 # the qeldrive man page, written from its --help
  lintian                  # tools/tests/check_package.sh: the package's own check
)
if ((desktop)); then
  packages+=(
    nautilus               # GNOME Files, whose thumbnails must download nothing
    xvfb                   # the virtual display GNOME Files runs on
    x11-utils              # xwininfo: finding GNOME Files' window
    imagemagick            # convert: the test images; import: the screenshot; display: a viewer
    dbus-x11               # a session bus for GNOME Files
    libgdk-pixbuf2.0-bin   # gdk-pixbuf-thumbnailer: GNOME's PNG and JPEG thumbnailer
  )
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
