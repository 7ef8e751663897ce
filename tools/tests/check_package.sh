#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it without installing it into this
# machine's folders: what it lists, what lintian says, and that the programs unpacked into a
# scratch root run from there: their bundles, libraries and the module's plug-ins folder are the
# scratch root's, and `qeldrive files` lists a drive through the unpacked QelDriveFiles.
#
#   tools/tests/check_package.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qeldrive-package.XXXXXX")
host_pid=""
cleanup() {
  if [[ -n "$host_pid" ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

# A package of its own in the scratch folder, so parallel runs never share one.
(cd "$build" && cpack -G DEB -B "$scratch/out" > "$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$scratch/out/qeldrive_${version}_amd64.deb"
[[ -f "$deb" ]] || fail "no $deb"

# The files the package must install.
contents=$(dpkg-deb -c "$deb")
listing=$(awk '{print $6}' <<<"$contents" | sed 's|^\./|/|')
extdir=$(pkg-config --variable=extensiondir libnautilus-extension-4)
expected=(
  /usr/bin/qeldrive
  /usr/bin/qeldrive-check-host
  /usr/lib/qeldrive/PlugIns/QelDriveFiles.appex/Contents/Info.plist
  /usr/lib/qeldrive/PlugIns/QelDriveFiles.appex/Contents/MacOS/QelDriveFiles
  /usr/lib/qeldrive/PlugIns/QelDriveFinder.appex/Contents/Info.plist
  /usr/lib/qeldrive/PlugIns/QelDriveFinder.appex/Contents/MacOS/QelDriveFinder
  /usr/lib/qeldrive/Frameworks/libplatform_core.so
  "$extdir/libqeldrive-nautilus.so"
  /usr/share/man/man1/qeldrive.1.gz
  /usr/share/doc/qeldrive/README.md
  /usr/share/doc/qeldrive/copyright
)
for n in 16 24 32 48 64 128; do
  for badge in synced syncing waiting conflict error excluded read_only cloud; do
    expected+=("/usr/share/icons/hicolor/${n}x${n}/emblems/emblem-qeldrive-$badge.png")
  done
done
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
if [[ -f "$source_dir/packaging/systemd/qeldrive-mount@.service" ]]; then
  expected+=("/usr/lib/systemd/user/qeldrive-mount@.service")
fi
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$listing" || fail "the package does not install $f"
done
# The module is a real file, as GNOME Files 43 loads only those from its folder.
grep -q "^-.* root/root .*\./${extdir#/}/libqeldrive-nautilus.so$" <<<"$contents" ||
  fail "the GNOME Files module is not a file owned by root"
depends=" $(dpkg-deb -f "$deb" Depends | tr -d ,) "
for p in fuse3 hicolor-icon-theme libfuse3-3 libnautilus-extension4; do
  [[ "$depends" == *" $p "* ]] || fail "the package does not depend on $p:$depends"
done

# No error from lintian; its warnings are shown.
if command -v lintian > /dev/null; then
  lintian --no-cfg "$deb" > "$scratch/lintian.log" 2>&1 || true
  grep -v '^running with root privileges' "$scratch/lintian.log" || true
  ! grep -q '^E: ' "$scratch/lintian.log" || fail "lintian reports errors"
else
  fail "lintian is not installed (scripts/setup.sh installs it)"
fi

# Unpacked into a scratch root: everything is found from there, nothing from the build.
root="$scratch/root"
dpkg -x "$deb" "$root"
for elf in "$root/usr/bin/qeldrive" "$root/usr/bin/qeldrive-check-host" "$root/$extdir/libqeldrive-nautilus.so" \
           "$root"/usr/lib/qeldrive/PlugIns/*/Contents/MacOS/*; do
  libs=$(ldd "$elf")
  ! grep -q "not found" <<<"$libs" || fail "$elf: a library is not found: $libs"
  ! grep -qF "$build" <<<"$libs" || fail "$elf loads a library from the build: $libs"
  while read -r path; do
    [[ "$path" == "$root"/* ]] || fail "$elf loads $path, not the scratch root's"
  done < <(grep -o '=> [^ ]*libplatform_[a-z]*\.so' <<<"$libs" | cut -c4-)
done
# The module finds the plug-ins from its place in GNOME Files' folder.
from_module=$(realpath -m --relative-to="$extdir" /usr/lib/qeldrive/PlugIns)
grep -qaF "$from_module" "$root/$extdir/libqeldrive-nautilus.so" ||
  fail "the module does not look for its plug-ins at $from_module"
[[ -d "$root/$extdir/$from_module/QelDriveFiles.appex" ]] ||
  fail "no plug-ins where the module looks from $extdir"

qeldrive="$root/usr/bin/qeldrive"
"$qeldrive" files --help > /dev/null || fail "qeldrive files --help failed"
[[ $("$qeldrive" --help) == *install-nautilus* ]] || fail "qeldrive --help lists no commands"
# The installed program draws the emblems through its own QelDriveFinder bundle.
TMPDIR="$scratch" "$qeldrive" install-nautilus --emblems-only --icons "$scratch/icons" > /dev/null ||
  fail "the installed qeldrive cannot load its QelDriveFinder bundle"
# The package's program leaves installing the module to the package.
mkdir "$scratch/ext"
if out=$("$qeldrive" install-nautilus --icons "$scratch/icons" --extension-dir "$scratch/ext" 2>&1); then
  fail "the installed qeldrive ran install-nautilus: $out"
fi
[[ "$out" == *"installed by its package"* ]] || fail "install-nautilus from the package says: $out"
# And lists a drive through its own QelDriveFiles bundle, against its own host.
container="$scratch/container"
mkdir -p "$scratch/drive/personal"
echo hello > "$scratch/drive/personal/from-the-package.txt"
"$qeldrive" host --container "$container" --drive "$scratch/drive" 2> "$scratch/host.log" &
host_pid=$!
for _ in $(seq 100); do
  [[ -S "$container/provider.sock" ]] && break
  kill -0 "$host_pid" 2>/dev/null || { cat "$scratch/host.log" >&2; fail "the host ended"; }
  sleep 0.1
done
[[ -S "$container/provider.sock" ]] || fail "the host does not listen after 10 s"
listed=$(timeout 30 "$qeldrive" files --container "$container" ls 2>&1) ||
  { echo "$listed" >&2; fail "qeldrive files ls failed"; }
grep -q from-the-package.txt <<<"$listed" || { echo "$listed" >&2; fail "the drive's file is not listed"; }
echo "check_package: $(basename "$deb"): ${#expected[@]} files listed, lintian without error, runs from a scratch root"
