#!/usr/bin/env bash
# What a new machine makes of a release: on a fresh Debian 12 system, as root, in a clean
# checkout, builds everything, makes the release, installs the package with apt and runs every
# shell block of the guides (the install commands included) as written, with the installed
# panelhost.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/build.sh
scripts/package.sh
export DEBIAN_FRONTEND=noninteractive
apt-get install -y ./build/release/panelhost_*_amd64.deb
command -v panelhost
tests/release/run_guides.py --installed --source . \
    --archive build/release/twin-engine-gauges-*.tar.gz \
    --package build/release/panelhost_*_amd64.deb \
    --file my-dial.bmp=build/host/artwork/other-style/dualtach-dial.bmp \
    --file my-needle.bmp=frame/needle.bmp \
    --same build/dualtach.gau="$PWD/build/dualtach.gau" \
    --same build/dualpres.gau="$PWD/build/dualpres.gau"
