#!/usr/bin/env bash
# The launcher's main job on a demo of its own: a stand-in game at revision 0,
# three later revisions made with kestrane-tool mkpatch (one split into
# volumes, one changing pack archives, one prepared ahead of its release),
# signed with a release key the demo makes (the launcher trusts only it),
# served by nginx on 127.0.0.1 with a notice page; the launcher (its window
# when a display is there, the terminal otherwise) updates the installation
# to the last revision and starts the stand-in game. A second run finds
# nothing to do.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

./scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target kestrane-updater kestrane-tool kestrane-game

tool="$top/build/bin/kestrane-tool"
demo="$top/demo"
rm -rf "$demo"
mkdir -p "$demo"
cd "$demo"

words() { python3 -c "
import random, sys
r = random.Random(int(sys.argv[1]))
w = ['kestrane', 'falcon', 'wind', 'stone', 'river', 'ember', 'tower', 'mist']
print('\n'.join(' '.join(r.choice(w) for _ in range(8)) for _ in range(int(sys.argv[2]))))" "$@"; }
noise() { head -c "$1" /dev/urandom; }

# Revision 0: the game as installed.
mkdir -p game0/release game0/data packs/xml0/kx/xml packs/dict0/kx
cp "$top/build/bin/kestrane-game" game0/release/kx.exe
cp "$top/dist/game/kxConfig.exe" game0/release/
words 1 50 > game0/data/readme.txt
words 2 2000 > packs/xml0/kx/xml/items.xml
words 3 500 > packs/xml0/kx/xml/quests.xml
words 4 20000 > packs/dict0/kx/words.txt
"$tool" qar create game0/kx/xml.qar packs/xml0 >/dev/null
"$tool" qar create game0/kx/dictionary.qar packs/dict0 >/dev/null

# Revision 6: new textures, large enough to travel in volumes.
cp -r game0 game6
words 5 60 > game6/data/readme.txt
mkdir -p game6/data/textures
for i in 1 2 3; do noise 300000 > "game6/data/textures/t$i.bin"; done

# Revision 7: changed and added entries in the pack archives, a new pack archive.
cp -r game6 game7
cp -r packs/xml0 packs/xml7
words 6 2500 > packs/xml7/kx/xml/items.xml
words 7 100 > packs/xml7/kx/xml/events.xml
"$tool" qar create game7/kx/xml.qar packs/xml7 >/dev/null
mkdir -p packs/maps7/kx/maps
words 8 800 > packs/maps7/kx/maps/world.map
"$tool" qar create game7/kx/maps.qar packs/maps7 >/dev/null

# Revision 8: offered ahead of its release.
cp -r game7 game8
words 9 20 > game8/data/news.txt

mkdir -p server/notice
cp "$top/dist/notice/index.html" server/notice/
# The publisher's release key; a real publisher keeps the secret key offline
# and protects it with a password (keygen asks for one unless --no-password).
mkdir -p keys
"$tool" keygen keys/release.pub keys/release.key --no-password >/dev/null
release_key=$(sed -n 2p keys/release.pub)
"$tool" mkpatch game0 game6 server --revision 6 --volume-size 300000 --sign keys/release.key
"$tool" mkpatch game6 game7 server --revision 7 --sign keys/release.key
"$tool" mkpatch game7 game8 server --revision 8 --prepare --sign keys/release.key --expires 7

"$tool" serve server > serve.log &
serve_pid=$!
trap 'kill -INT "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    url=$(grep -o 'http://[^ ]*' serve.log || true)
    if [ -n "$url" ] && curl -s -o /dev/null "${url}revisions_v2.txt"; then break; fi
    sleep 0.1
done

# The installation at revision 0, the game started once the update is complete.
cp -r game0 install
cp "$top/build/bin/kestrane-updater" install/
python3 "$top/dist/skin/make-skin.py" install/release/res
sed -e "s|@REVISIONS@|$url|" \
    -e "s|<URL Key=\"Revisions\"|<String Key=\"ReleaseKey\" Value=\"$release_key\"/>\n    &|" -e "s|<URL Key=\"Notice\" Value=\"None\"/>|<URL Key=\"Notice\" Value=\"${url}notice/index.html\"/>|" \
    "$top/dist/updater.config.xml" > install/updater.config.xml
echo 0 > install/updater.revision.txt
printf '<Option DirectlyRun="1" WindowMode="0"/>' > install/updater.option.xml

echo "== demo installation: $demo/install, patch server $url"
./install/kestrane-updater
sleep 0.5
echo "== installed revision: $(cat install/updater.revision.txt)"
echo "== a second start finds nothing to do:"
./install/kestrane-updater
sleep 0.5
