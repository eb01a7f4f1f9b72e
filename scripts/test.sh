#!/usr/bin/env bash
# Builds everything, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
ctest --preset host "$@"
