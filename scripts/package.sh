#!/usr/bin/env bash
# Makes the release archive build/release/twin-engine-gauges-VERSION.tar.gz from the default
# (GNU) build: both modules, SHA256SUMS, the install guide, the preview pictures and the licence,
# in one folder twin-engine-gauges-VERSION/. VERSION is the CMake project version.
# The modules are brought up to date first (configured and built if there is no build yet).
# The archive is reproducible: the same files give the same bytes (sorted names, fixed time,
# owner and modes, no time stamp in the gzip header). Writes nothing outside build/.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "package.sh: $*" >&2
    exit 1
}

version=$(sed -n 's/^project(TwinEngineGauges VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || fail "no 'project(TwinEngineGauges VERSION x.y.z' line in CMakeLists.txt"
command -v cmake >/dev/null || fail "cmake is missing: run scripts/bootstrap.sh as root"

if [[ ! -f build/build.ninja ]]; then
    echo "package.sh: no GNU build in build/ yet; configuring it" >&2
    cmake --preset gnu >/dev/null
fi
cmake --build --preset gnu >/dev/null
for module in dualtach dualpres; do
    [[ -f build/$module.gau ]] || fail "build/$module.gau is missing after the build"
done

name=twin-engine-gauges-$version
release=build/release
stage=$release/stage
rm -rf "$stage"
mkdir -p "$stage/$name/previews"
cp build/dualtach.gau build/dualpres.gau LICENSE "$stage/$name/"
cp docs/install.md "$stage/$name/install.md"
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
echo "$archive"
