#!/usr/bin/env python3
"""A small proxy on 127.0.0.1 for the download client's tests: CONNECT
tunnels (HTTPS through a proxy) and plain requests in absolute form (HTTP
through a proxy), which are passed on unchanged to the host they name.
It prints its port on the first line of standard output and logs the first
request line of every connection to the log file.

Usage: proxy.py LOGFILE
"""

import socket
import sys
import threading
from urllib.parse import urlsplit

import listening

LOG = sys.argv[1]
log_lock = threading.Lock()


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def handle(conn):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            head += chunk
        first = head.split(b"\r\n", 1)[0].decode("latin-1")
        with log_lock, open(LOG, "a") as f:
            f.write(first + "\n")
        method, target = first.split(" ")[:2]
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            rest = head.split(b"\r\n\r\n", 1)[1]
            # Headers of the proxy's own answer, as real proxies send them.
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n"
                         b"Proxy-Agent: kestrane-test-proxy\r\n\r\n")
            if rest:
                upstream.sendall(rest)
        else:
            url = urlsplit(target)
            upstream = socket.create_connection((url.hostname, url.port or 80))
            upstream.sendall(head)  # servers take the absolute form as it is
        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)
    except (OSError, ValueError):
        conn.close()


if __name__ == "__main__":
    listening.serve(handle)
