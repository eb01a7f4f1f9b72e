#!/usr/bin/env bash
# The live bench under load, for as long as a panel builder leaves it open: runs the bench's load
# tests (tests/panelhost/serve/serve_load_test.cpp) for SECONDS each (a minute by default), with
# the request budget held to 100 ms, and prints their figures:
#   - 300 event streams that never read, 100 changes a second: the server's memory, a normal
#     request's time;
#   - 3001 event streams against the 512-connection cap;
#   - 50 changes a second: the gauge's time against the wall clock;
#   - a full-scale swing of a needle while another page sends changes: its time against the
#     time its turn rate allows.
# Every client is on the loopback interface; every loop ends by itself. Needs a built tree
# (scripts/build.sh).
#   scripts/bench-load.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
test=build/host/tests/panelhost/serve/panelhost_serve_test
if [[ ! -x $test ]]; then
    echo "bench-load.sh: $test is not built; run scripts/build.sh first" >&2
    exit 2
fi
echo "bench-load.sh: each load for $seconds s, on $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
PANELHOST_LOAD_SECONDS=$seconds PANELHOST_LOAD_CROWD=3000 PANELHOST_LOAD_STRICT=1 "$test" --gtest_filter='ServeLoad.*' \
    --gtest_brief=1 2>&1 | grep -v '^panelhost serve: \(checking\|stopped\)'
