#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, asking apt only for what is missing.
# Run as root (or with sudo) on a fresh machine; on a machine that has everything it does nothing.
set -euo pipefail

packages=(
    cmake ninja-build g++ git            # native build
    g++-mingw-w64-i686 binutils-mingw-w64-i686   # GNU cross toolchain for the modules
    clang lld llvm clang-tools           # native compiler; MSVC-style cross toolchain (clang-cl, lld-link, llvm-rc)
    clang-format                         # the committed formatting, checked by a test
    python3 python3-pefile               # the MSVC-style modules' PE checksum; reader of the built modules in the tests
    libunicorn-dev                       # panelhost: the 32-bit x86 emulator that runs module code
    libcapstone-dev                      # panelhost: the disassembler that reads each instruction module code runs
    libcli11-dev                         # panelhost: command line
    libgtest-dev libgmock-dev            # native unit tests
    libclang-rt-14-dev                   # libFuzzer and sanitizers for clang
    libcairo2-dev libfreetype-dev libpng-dev   # artwork generator: drawing, text, PNG previews
    pkg-config                           # artwork generator: finds Cairo for CMake
    fonts-b612                           # the instrument typeface of the dial artwork
    libgif-dev                           # panelhost: animated GIF previews
    nlohmann-json3-dev                   # panelhost: reads the gauges' descriptions (gauge.json)
    libboost1.74-dev                     # panelhost serve: Boost.Beast, the live bench's web server
    chromium chromium-driver python3-selenium   # the live bench's test in a headless browser
    dpkg-dev help2man                    # the Debian package of panelhost: dpkg-shlibdeps, its manual page
)

# Where this machine runs 32-bit x86 programs, Wine loads the modules through a real Windows
# loader on the real CPU: the real-loader test tier. Elsewhere that tier is skipped.
if probe=$("$(dirname "$0")/probe-i386.sh"); then
    packages+=(wine wine32:i386 wine64)
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "bootstrap: Wine needs the i386 architecture; run this script as root" >&2
            exit 1
        fi
        dpkg --add-architecture i386
    fi
else
    echo "bootstrap: no Wine: $probe; the real-loader tests will be skipped"
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "bootstrap: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages; run this script as root (or with sudo) to install them" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
