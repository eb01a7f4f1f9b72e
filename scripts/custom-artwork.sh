#!/usr/bin/env bash
# Names the artwork a module build carries other than the committed bitmaps, one line each:
# a bitmap setting of the build's cache that names another file (a -D...=FILE of an earlier
# configure, kept until it is named again), or a committed bitmap changed since the last commit.
# Prints nothing for a build of the committed artwork.
#   scripts/custom-artwork.sh [CHECKOUT [BUILD]]   (default: this checkout, its build/)
set -euo pipefail
checkout=$(cd "${1:-$(dirname "$0")/..}" && pwd)
build=${2:-$checkout/build}
cache=$build/CMakeCache.txt
[[ -f "$cache" ]] || exit 0

for entry in DUALTACH_DIAL_BITMAP=dualtach/dial.bmp DUALPRES_DIAL_BITMAP=dualpres/dial.bmp \
    GAUGE_NEEDLE_BITMAP=frame/needle.bmp; do
    setting=${entry%%=*}
    committed=${entry#*=}
    used=$(sed -n "s/^$setting:[A-Z]*=//p" "$cache")
    if [[ -n "$used" && "$used" != "$checkout/$committed" ]]; then
        echo "$setting=$used"
    elif git -C "$checkout" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
        ! git -C "$checkout" diff --quiet HEAD -- "$committed" 2>/dev/null; then
        echo "$committed differs from the committed file"
    fi
done
