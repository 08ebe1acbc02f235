#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Quick when everything is present; runs apt-get update only when something is missing.
set -euo pipefail

packages=(
    cmake ninja-build pkg-config g++
    zlib1g-dev libdeflate-dev libcurl4-openssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev
    googletest libgtest-dev
    clang libclang-rt-14-dev
    nginx-light xvfb xdotool x11-apps imagemagick fonts-dejavu-core
    fonts-nanum
    zip unzip libarchive-tools curl python3 openssl
    libsodium-dev libssl-dev minisign
    libzstd-dev zstd squid varnish
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
