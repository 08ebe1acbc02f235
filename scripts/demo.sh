#!/usr/bin/env bash
# Builds the launcher and runs it in a demo installation folder (demo/install)
# against a patch server of its own: nginx on 127.0.0.1, stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

./scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target kestrane-updater kestrane-tool

demo="$top/demo"
server="$demo/server"
install="$demo/install"
rm -rf "$demo"
mkdir -p "$server/QAR_FOLDER" "$install/release" "$demo/nginx"

# The server offers no revision to apply yet and one coming revision to fetch ahead.
: > "$server/revisions_v2.txt"
echo "1.zip" > "$server/prepare_revision_v2.txt"
echo "1" > "$server/QAR_FOLDER/qar_file_list.txt"
head -c 300000 /dev/urandom > "$server/1.zip"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=""
if [ "$(id -u)" -eq 0 ]; then user="user root;"; fi
cat > "$demo/nginx/nginx.conf" <<CONF
$user
daemon off;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $demo/nginx/access.log;
  client_body_temp_path $demo/nginx/body;
  proxy_temp_path $demo/nginx/proxy;
  fastcgi_temp_path $demo/nginx/fastcgi;
  uwsgi_temp_path $demo/nginx/uwsgi;
  scgi_temp_path $demo/nginx/scgi;
  server { listen 127.0.0.1:$port; root $server; }
}
CONF
/usr/sbin/nginx -c "$demo/nginx/nginx.conf" -p "$demo/nginx" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/revisions_v2.txt"; then break; fi
    sleep 0.1
done

cp build/bin/kestrane-updater "$install/"
cp dist/game/kx.exe dist/game/kxConfig.exe "$install/release/"
sed "s|@REVISIONS@|http://127.0.0.1:$port/|" dist/updater.config.xml > "$install/updater.config.xml"
echo 0 > "$install/updater.revision.txt"

echo "demo installation: $install (patch server http://127.0.0.1:$port/)"
"$install/kestrane-updater"
