#!/usr/bin/env bash
# Checks that the two extension bundles share no code: neither library contains code of the
# other deliverable or of its protocol library, and neither needs the other's platform stand-ins.
# Usage: check_deliverables.sh FILES_LIBRARY FINDER_LIBRARY
set -u
files=$1
finder=$2
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

# Names of the functions and data a library defines, demangled.
defined() { nm -C --defined-only "$1" | cut -c20-; }
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

check() {
    local lib=$1 own=$2 cls=$3 foreign=$4 foreignLibs=$5
    local symbols libs
    symbols=$(defined "$lib") || { fail "cannot read $lib"; return; }
    libs=$(needed "$lib")
    # Its own code and its principal class are there, so the checks below cannot pass vacuously.
    grep -qE "^$own::" <<<"$symbols" || fail "$lib defines nothing of $own"
    nm -D --defined-only "$lib" | grep -qE " $cls\$" || fail "$lib does not expose $cls"
    local hits
    hits=$(grep -E "^($foreign)::" <<<"$symbols" | head -5)
    [ -z "$hits" ] || fail "$lib holds code of another deliverable:"$'\n'"$hits"
    hits=$(grep -E "$foreignLibs" <<<"$libs")
    [ -z "$hits" ] || fail "$lib needs another deliverable's libraries: $hits"
}

check "$files" qelfiles FileProviderExtension "qelfinder|overlaykit" \
    "platform_finder|platform_appkit|QelDriveFinder|cairo|rsvg"
check "$finder" qelfinder FinderSync "qelfiles|providerkit" \
    "platform_fileprovider|platform_files|platform_uttype|QelDriveFiles|uuid"

[ $failed = 0 ] && echo "the two deliverables share no code"
exit $failed
