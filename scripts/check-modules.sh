#!/usr/bin/env bash
# Holds gauge modules to every rule before they are released: exits 0 when `panelhost check`
# finds every rule of every module kept; otherwise prints each failing module with its failing
# rules (FAIL and NOT RUN lines) and exits with check's code (1 a rule failed, 2 a module
# cannot be loaded).
#   scripts/check-modules.sh PANELHOST MODULE.gau...
set -uo pipefail

if (($# < 2)); then
    echo "usage: $0 PANELHOST MODULE.gau..." >&2
    exit 2
fi
panelhost=$1
shift
report=$("$panelhost" check "$@" 2>&1)
status=$?
if ((status == 0)); then
    exit 0
fi
echo "panelhost check fails these modules:" >&2
# A module's report starts at an unindented line; its rules are indented.
awk '/^[^ ]/ { module = $0; shown = 0; if (/^panelhost/) print; next }
     / FAIL |NOT RUN|FAILED:/ { if (!shown) print module; shown = 1; print }' <<<"$report" >&2
exit "$status"
