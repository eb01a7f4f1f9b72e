#!/usr/bin/env bash
# Builds both gauge modules with both cross toolchains, then the native tools and tests.
#   build/dualtach.gau, build/dualpres.gau            GNU toolchain (the default build)
#   build/msvc/dualtach.gau, build/msvc/dualpres.gau  MSVC-style toolchain
#   build/host/                                       native tools and tests
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
for preset in gnu msvc host; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
