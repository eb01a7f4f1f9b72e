#!/usr/bin/env bash
# Redraws the pictures the guides show and the release archive carries (docs/previews/) from the
# current build: the gauges' previews, which the build renders into build/host/previews/, and the
# live bench with both gauges, taken in headless Chromium by the bench's browser test. Run it
# after scripts/build.sh, look at the pictures and commit what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

panelhost=build/host/tools/panelhost/cli/panelhost
for file in "$panelhost" build/dualtach.gau build/dualpres.gau; do
    [[ -f $file ]] || { echo "doc-pictures.sh: $file is missing: run scripts/build.sh" >&2; exit 1; }
done
for picture in dualtach.png dualpres.png dualtach-calibration-2x.png dualpres-mouse-2x.png \
    dualtach-runup.gif; do
    cp "build/host/previews/$picture" docs/previews/
done
echo "doc-pictures.sh: taking the bench's picture in headless Chromium" >&2
/usr/bin/python3 tests/panelhost/serve/browser_test.py "$panelhost" build/dualtach.gau \
    build/dualpres.gau --script docs/previews/runup.scenario --screenshot docs/previews/bench.png \
    >/dev/null
git status --short docs/previews/
