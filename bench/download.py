#!/usr/bin/env python3
"""kestrane-tool fetch against curl -s -o of the same 500 MB file served by
nginx on 127.0.0.1, side by side over several rounds. Goal: throughput at
least 0.9 of curl's, CPU time at most 1.2 of curl's."""

import os
import signal
import socket
import subprocess
import sys
import time

import benchlib


def start_nginx(root, scratch):
    os.makedirs(scratch, exist_ok=True)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    user = "user root;\n" if os.getuid() == 0 else ""
    conf = os.path.join(scratch, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{user}daemon off;
worker_processes 1;
pid {scratch}/nginx.pid;
error_log {scratch}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {scratch}/body;
  proxy_temp_path {scratch}/proxy;
  fastcgi_temp_path {scratch}/fastcgi;
  uwsgi_temp_path {scratch}/uwsgi;
  scgi_temp_path {scratch}/scgi;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", scratch])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not start")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    root = os.path.join(benchlib.WORK, "download-root")
    os.makedirs(root, exist_ok=True)
    source = os.path.join(root, "big.bin")
    if not os.path.exists(source) or os.path.getsize(source) != 500 * 1024 * 1024:
        with open(source, "wb") as f:
            for _ in range(500):
                f.write(os.urandom(1024 * 1024))
    nginx, port = start_nginx(root, os.path.join(benchlib.WORK, "download-nginx"))
    url = f"http://127.0.0.1:{port}/big.bin"
    out = os.path.join(benchlib.WORK, "download-out.bin")
    try:
        def ours():
            if os.path.exists(out):
                os.remove(out)
            return benchlib.run([benchlib.TOOL, "fetch", url, out])

        def curl():
            if os.path.exists(out):
                os.remove(out)
            return benchlib.run(["curl", "-s", "-o", out, url])

        ratio, cpu_ratio, med = benchlib.compare("download 500 MB", ours, curl, rounds)
        print(f"  throughput vs curl: {1 / ratio:.3f} (goal >= 0.9: {'met' if 1 / ratio >= 0.9 else 'MISSED'})")
        # The launcher pauses 100 ms after connecting and 100 ms after a
        # completed file, whatever its size; without them:
        transfer = (med["ours"][0] - 0.2) / med["reference"][0]
        print(f"  throughput vs curl without the two 100 ms pauses: {1 / transfer:.3f}")
        print(f"  cpu vs curl: {cpu_ratio:.3f} (goal <= 1.2: {'met' if cpu_ratio <= 1.2 else 'MISSED'})")
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
        if os.path.exists(out):
            os.remove(out)


if __name__ == "__main__":
    main()
