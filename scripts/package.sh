#!/usr/bin/env bash
# Makes the release from the default (GNU) build of the modules and the native build of panelhost:
#   build/release/twin-engine-gauges-VERSION.tar.gz   both modules, SHA256SUMS, the install guide,
#       the example scenario, the preview pictures and the licence, in one folder
#       twin-engine-gauges-VERSION/
#   build/release/panelhost_VERSION_amd64.deb         panelhost as a Debian package (dpkg-deb from
#       a tree staged by CMake's install rules, component panelhost)
# VERSION is the CMake project version. Both builds are brought up to date first (configured if
# there is none yet). Modules that fail `panelhost check` are not packed: the failing rules are
# printed and the script exits 1. A build with artwork other than the committed bitmaps is said
# so. Both files are reproducible: the same sources give the same bytes (sorted names; fixed
# times, owners and modes; no time stamp in the gzip header). Writes nothing outside build/.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "package.sh: $*" >&2
    exit 1
}
# Each step says what it does; a build shows its progress on a terminal and stays quiet in a log.
# Standard output is kept for the two files made.
step() {
    echo "package.sh: $*" >&2
}
quiet_unless_terminal() {
    if [[ -t 2 ]]; then "$@" >&2; else "$@" >/dev/null; fi
}

version=$(sed -n 's/^project(TwinEngineGauges VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || fail "no 'project(TwinEngineGauges VERSION x.y.z' line in CMakeLists.txt"
# Debian asks for a maintainer with a mail address; the project has none of its own yet, so this
# one is a placeholder in the documentation domain.
maintainer="Twin Engine Gauges developers <twin-engine-gauges@example.org>"

for tool in cmake dpkg-deb dpkg-shlibdeps help2man; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/bootstrap.sh as root"
done

step "1/7 building the modules (GNU cross toolchain, build/)"
if [[ ! -f build/build.ninja ]]; then
    echo "package.sh: no GNU build in build/ yet; configuring it" >&2
    cmake --preset gnu >/dev/null
fi
quiet_unless_terminal cmake --build --preset gnu
for module in dualtach dualpres; do
    [[ -f build/$module.gau ]] || fail "build/$module.gau is missing after the build"
done
step "2/7 building panelhost (native build, build/host/; a first build takes minutes)"
if [[ ! -f build/host/build.ninja ]]; then
    echo "package.sh: no native build in build/host/ yet; configuring it" >&2
    cmake --preset host >/dev/null
fi
quiet_unless_terminal cmake --build --preset host --target panelhost
panelhost=build/host/tools/panelhost/cli/panelhost

# Artwork named at configure time stays in the cache until it is named again; say so, as a
# release normally carries the committed bitmaps.
scripts/custom-artwork.sh | while read -r artwork; do
    echo "package.sh: note: the modules carry other artwork than the committed one: $artwork" \
        "(docs/custom-artwork.md says how to go back)" >&2
done

# Only modules that keep every rule are released.
step "3/7 checking both modules with panelhost check"
scripts/check-modules.sh "$panelhost" build/dualtach.gau build/dualpres.gau ||
    fail "nothing packed: the modules must keep every rule"

release=build/release
mkdir -p "$release"

# --- The gauge archive ---------------------------------------------------------------------
name=twin-engine-gauges-$version
step "4/7 packing the gauge archive, $release/$name.tar.gz"
stage=$release/stage
rm -rf "$stage"
mkdir -p "$stage/$name/previews"
cp build/dualtach.gau build/dualpres.gau LICENSE "$stage/$name/"
cp docs/install.md "$stage/$name/install.md"
cp docs/previews/runup.scenario "$stage/$name/runup.scenario"
shopt -s nullglob
previews=(docs/previews/*.png docs/previews/*.gif)
((${#previews[@]} > 0)) || fail "no preview pictures in docs/previews/"
cp "${previews[@]}" "$stage/$name/previews/"
(
    cd "$stage/$name"
    find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS
)

# Modes as well as times and owners are fixed, whatever the umask and the linker gave.
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +

archive=$release/$name.tar.gz
LC_ALL=C tar --create --directory="$stage" --format=ustar --sort=name --mtime=@0 --owner=0 \
    --group=0 --numeric-owner "$name" | gzip -9 -n >"$archive.partial"
mv "$archive.partial" "$archive"
rm -rf "$stage"

# --- The panelhost package -----------------------------------------------------------------
# dpkg-shlibdeps wants the tree where a Debian source package keeps it: debian/PACKAGE/.
work=$release/deb
root=$work/debian/panelhost
step "5/7 staging panelhost with CMake's install rules"
rm -rf "$work"
mkdir -p "$root"
DESTDIR=$PWD/$root cmake --install build/host --component panelhost --prefix /usr --strip \
    >/dev/null

# Every date in the package is the last commit's (or the epoch, outside a git checkout).
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH

# The manual page, from the program's own help: the whole and each command's, run from the
# staged tree so that it names the installed folders. help2man would fill the help's tables and
# examples into paragraphs; help-to-man.py keeps their lines.
step "6/7 writing the manual page (help2man)"
doc=$root/usr/share/doc/panelhost
man=$root/usr/share/man/man1
mkdir -p "$man"
staged() {
    PATH=$PWD/$root/usr/bin:$PATH "$@"
}
{
    echo "[=OPTIONS]"
    staged panelhost --help | scripts/help-to-man.py --tables-only
    echo "[COMMANDS]"
    for command in check info values render animate serve; do
        echo ".SS $command"
        # Stripped here too: the man page escapes the '-' of a path like wt/cli-tests.
        staged panelhost "$command" --help | sed "s|$PWD/$root||g" | scripts/help-to-man.py
    done
    cat <<'EOF'
[FILES]
.TP
.I /usr/share/panelhost/gauges/
the gauge descriptions panelhost knows by default (one JSON file a gauge); --gauge-data names
another folder
.TP
.I /usr/share/panelhost/examples/runup.scenario
an example scenario for animate and serve: both engines running up and back to cruise
.TP
.I /usr/share/doc/panelhost/install.md
the install guide for panel builders
EOF
} >"$work/commands.h2m"
staged help2man --no-info --no-discard-stderr \
    --version-string="$version" --name="check, preview and serve panel gauge modules (.gau)" \
    --include="$work/commands.h2m" panelhost | sed "s|$PWD/$root||g" >"$man/panelhost.1"
gzip -9 -n "$man/panelhost.1"

# What Debian asks of every package's documentation: its licence and a change log.
{
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: twin-engine-gauges"
    echo
    echo "Files: *"
    echo "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)"
    echo "License: Expat"
    sed -e '/^$/s/^/./' -e 's/^/ /' LICENSE
} >"$doc/copyright"
{
    echo "panelhost ($version) stable; urgency=medium"
    echo
    echo "  * Release $version of the twin engine gauges."
    echo
    echo " -- $maintainer  $(date -u -R -d @"$SOURCE_DATE_EPOCH")"
} | gzip -9 -n >"$doc/changelog.gz"

# Run-time dependencies: the packages of the shared libraries the program links, as their
# shlibs files say; and the typeface of the overlays' labels, a file it opens by name. A minimal
# system has no man, so the manual page's reader is recommended.
step "7/7 working out the dependencies and packing $release/panelhost_${version}_amd64.deb"
touch "$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -e debian/panelhost/usr/bin/panelhost 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || fail "dpkg-shlibdeps found no dependencies of panelhost"
depends="$depends, fonts-b612"

find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod 644 {} +
chmod 755 "$root/usr/bin/panelhost"
installed=$(du -k -s --apparent-size "$root" | cut -f1)
mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<EOF
Package: panelhost
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $installed
Depends: $depends
Recommends: man-db
Section: devel
Priority: optional
Description: checks, previews and serves panel gauge modules
 panelhost loads a 32-bit gauge module (.gau) as the panel system does, runs
 its code in an emulated x86 CPU and checks that it keeps every rule the panel
 system relies on (records, routines, calibration tables, mouse list, artwork).
 It draws gauges as the panel would (PNG pictures, animated GIFs from
 scenarios) and shows them live in a web browser. It comes with the
 descriptions of the twin tachometer and twin manifold-pressure gauges.
EOF
chmod 644 "$root/DEBIAN/control"
find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

deb=$release/panelhost_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" "$deb.partial" >/dev/null
mv "$deb.partial" "$deb"
rm -rf "$work"
echo "$archive"
echo "$deb"
