#!/usr/bin/env bash
# Builds the launcher and runs it in a demo installation folder (demo/install).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

./scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target kestrane-updater

install="$top/demo/install"
rm -rf "$install"
mkdir -p "$install/release"
cp build/bin/kestrane-updater "$install/"
cp dist/game/kx.exe dist/game/kxConfig.exe "$install/release/"
sed "s|@REVISIONS@|http://127.0.0.1:8080/|" dist/updater.config.xml > "$install/updater.config.xml"
echo 0 > "$install/updater.revision.txt"

echo "demo installation: $install"
"$install/kestrane-updater"
