#!/usr/bin/env bash
# Builds both gauge modules with both cross toolchains, then the native tools and tests.
#   build/dualtach.gau, build/dualpres.gau            GNU toolchain (the default build)
#   build/msvc/dualtach.gau, build/msvc/dualpres.gau  MSVC-style toolchain
#   build/host/                                       native tools and tests
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
# The module builds write each gauge's sources with gauge-sources, a native program of the host
# build, when they are configured: it comes first. The host build is configured again after the
# modules, as its previews are drawn from them when it finds them.
cmake --preset host >/dev/null
cmake --build --preset host --target gauge-sources
for preset in gnu msvc host; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
