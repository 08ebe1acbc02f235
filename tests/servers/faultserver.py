#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 that misbehaves on request, for the
download client's tests. It prints its port on the first line of standard
output and logs every request as "PATH RANGE" lines to the log file, and
as "PATH cache-control=VALUE pragma=VALUE" lines ("-" for a header not sent)
to LOGFILE.headers.

Usage: faultserver.py FOLDER LOGFILE [STALL_SECONDS]

Paths:
  /files/NAME     NAME from FOLDER, honouring a byte range (206, 416 at the end)
  /chunked        200 with a chunked body and no Content-Length
  /redirect       302 to /files/a.bin
  /missing        404        /error  500        /always416  416 to any request
  /stall-headers  accepts the request and never answers (also /stall-headers/ANY)
  /garbage-close/NAME  announces the size of NAME from FOLDER, sends half of
                  it as other bytes, then closes
  /stall-body     announces 100000 bytes, sends 1000, then waits
  /close-mid      announces 100000 bytes, sends 5000, then closes
  /malformed      a status line that is not HTTP
  /ignore-range   FOLDER/a.bin with 200 and the whole body, range or not
  /refuse-range   FOLDER/a.bin: 416 naming its length to any range, 200 without
  /slow-end/NAME  NAME from FOLDER, its last 100 bytes sent one second late
  /range-from/N   FOLDER/a.bin from byte N as 206, whatever range was asked
  /hostile/PATH   PATH below FOLDER (folders too) honouring every form of
                  byte range, unless a line "PATTERN ACTION [N]" of
                  FOLDER/hostile.txt matches PATH (shell pattern):
                    huge N  206 "bytes 0-(N-1)/N" and N zero bytes, whatever
                            was asked; "sent PATH K" logged with the bytes
                            the client took
                    tiny    206 "bytes 0-3/10" and 4 bytes, whatever was asked
                    pause S the first range over 64 KiB of the file: 1000
                            bytes, S seconds of silence, and the end
                    long N  200 and the file followed by N zero bytes,
                            whatever was asked
                    stale FILE   FILE (below FOLDER) in PATH's place, as a
                            cache with an old copy would serve it, unless
                            the request has a query ("PATH?...")
                    stale-always FILE   the same, query or not
                  Every answer logs "sent PATH K" too, K its body bytes.
  /drip/MS/N/LENGTH  announces LENGTH bytes and sends N of them every MS
                  milliseconds (a server too slow to finish, or just fast enough),
                  logging "PATH sent K" after the K-th part
  /endless/NAME   announces 10^11 bytes and sends as fast as it can until the
                  client closes

Before all of these, a line "PREFIX STATUS TARGET [body=N] [delay=S]" of
FOLDER/redirects.txt whose PREFIX starts the path answers with STATUS and a
Location of TARGET followed by the rest of the path (TARGET may be relative or
on another server; "/ 302 http://127.0.0.1:N/" sends every request there).
TARGET takes Python escapes ("\x20" a space); "(none)" sends no Location and
"(empty)" an empty one. body=N sends a body of N bytes, "body=endless"
announces 10^11 and sends until the client closes; delay=S sends the body S
seconds after the headers, in a write of its own.
Requests with an Authorization header log "PATH VALUE" to LOG.auth.
"""

import fnmatch

import os
import sys
import threading
import time

import listening

FOLDER, LOG = sys.argv[1], sys.argv[2]
STALL = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
log_lock = threading.Lock()


def reply(conn, status, headers, body=b""):
    head = f"HTTP/1.1 {status}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    conn.sendall(head.encode() + body)


def serve_file(conn, path, rng, honour_range=True, slow_end=False):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        reply(conn, "404 Not Found", [("Content-Length", "0")])
        return
    if rng and honour_range:
        start = int(rng.split("=")[1].split("-")[0])
        if start >= len(data):
            reply(conn, "416 Range Not Satisfiable",
                  [("Content-Range", f"bytes */{len(data)}"), ("Content-Length", "0")])
            return
        part = data[start:]
        reply(conn, "206 Partial Content",
              [("Content-Length", str(len(part))),
               ("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")], part)
        return
    if slow_end:
        reply(conn, "200 OK", [("Content-Length", str(len(data)))], data[:-100])
        time.sleep(1)
        conn.sendall(data[-100:])
        return
    reply(conn, "200 OK", [("Content-Length", str(len(data)))], data)


def byte_range(rng, size):
    """[start, end) of "bytes=A-B", "bytes=A-" or "bytes=-N"; None for none."""
    if not rng:
        return None
    first, last = rng.split("=", 1)[1].split(",")[0].split("-")
    if not first:
        return max(0, size - int(last)), size
    return int(first), min(size, int(last) + 1) if last else size


def hostile_rule(path):
    try:
        with open(os.path.join(FOLDER, "hostile.txt")) as f:
            for line in f:
                words = line.split()
                if words and fnmatch.fnmatch(path, words[0]):
                    return words[1:]
    except OSError:
        pass
    return None


def redirect_rule(path):
    """(status, location, options) of the first redirects.txt line for path, or None."""
    try:
        with open(os.path.join(FOLDER, "redirects.txt")) as f:
            for line in f:
                words = line.split()
                if len(words) >= 3 and path.startswith(words[0]):
                    target = words[2].encode().decode("unicode_escape")
                    if target not in ("(none)", "(empty)"):
                        target += path[len(words[0]):]
                    return words[1], target, dict(w.split("=", 1) for w in words[3:])
    except OSError:
        pass
    return None


def redirect(conn, status, target, options):
    headers = [] if target == "(none)" else [("Location", "" if target == "(empty)" else target)]
    body = options.get("body", "0")
    length = 10 ** 11 if body == "endless" else int(body)
    head = f"HTTP/1.1 {status} Moved\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    conn.sendall(f"{head}Content-Length: {length}\r\n\r\n".encode("latin-1"))
    time.sleep(float(options.get("delay", "0")))
    if body == "endless":
        while True:
            conn.sendall(b"m" * 65536)
    conn.sendall(b"m" * length)


def log_sent(path, count):
    with log_lock, open(LOG, "a") as f:
        f.write(f"sent {path} {count}\n")


def serve_hostile(conn, path, rng):
    path, _, query = path.partition("?")
    rule = hostile_rule(path)
    served = path
    if rule and (rule[0] == "stale-always" or (rule[0] == "stale" and not query)):
        served = rule[1]
    if rule and rule[0] in ("huge", "long"):
        size = int(rule[1])
        if rule[0] == "huge":
            head, total = b"", size
            conn.sendall(f"HTTP/1.1 206 Partial Content\r\nContent-Length: {size}\r\n"
                         f"Content-Range: bytes 0-{size - 1}/{size}\r\n\r\n".encode())
        else:
            with open(os.path.join(FOLDER, path), "rb") as f:
                head = f.read()
            total = len(head) + size
            conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {total}\r\n\r\n".encode())
        sent, block = 0, b"\0" * 65536
        try:
            while sent < total:
                chunk = head[sent:sent + 65536] if sent < len(head) else block
                sent += conn.send(chunk[:min(len(chunk), total - sent)])
        finally:
            log_sent(path, sent)
        return
    if rule and rule[0] == "tiny":
        reply(conn, "206 Partial Content",
              [("Content-Length", "4"), ("Content-Range", "bytes 0-3/10")], b"PK\x07\x08")
        log_sent(path, 4)
        return
    full = os.path.normpath(os.path.join(FOLDER, served))
    try:
        if not full.startswith(os.path.normpath(FOLDER) + os.sep):
            raise OSError
        with open(full, "rb") as f:
            data = f.read()
    except OSError:
        reply(conn, "404 Not Found", [("Content-Length", "0")])
        return
    part = byte_range(rng, len(data))
    if part is None:
        reply(conn, "200 OK", [("Content-Length", str(len(data)))], data)
        log_sent(path, len(data))
    elif part[0] >= len(data):
        reply(conn, "416 Range Not Satisfiable",
              [("Content-Range", f"bytes */{len(data)}"), ("Content-Length", "0")])
    elif rule and rule[0] == "pause" and part[1] - part[0] > 65536 and \
            not os.path.exists(os.path.join(FOLDER, "paused-" + path.replace("/", "_"))):
        # Once per file: a large range starts, the server falls silent, and
        # the connection ends without the rest.
        open(os.path.join(FOLDER, "paused-" + path.replace("/", "_")), "w").close()
        conn.sendall(f"HTTP/1.1 206 Partial Content\r\nContent-Length: {part[1] - part[0]}\r\n"
                     f"Content-Range: bytes {part[0]}-{part[1] - 1}/{len(data)}\r\n\r\n".encode())
        conn.sendall(data[part[0]:part[0] + 1000])
        log_sent(path, 1000)
        time.sleep(float(rule[1]))
        raise OSError("paused")
    else:
        body = data[part[0]:part[1]]
        reply(conn, "206 Partial Content",
              [("Content-Length", str(len(body))),
               ("Content-Range", f"bytes {part[0]}-{part[1] - 1}/{len(data)}")], body)
        log_sent(path, len(body))


def handle(conn):
    conn.settimeout(STALL + 5)
    try:
        while True:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            lines = request.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            rng = ""
            directives = {"cache-control": "-", "pragma": "-"}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "range":
                    rng = value.strip()
                elif name.lower() in directives:
                    directives[name.lower()] = value.strip()
                elif name.lower() == "authorization":
                    with log_lock, open(LOG + ".auth", "a") as f:
                        f.write(f"{path} {value.strip()}\n")
            with log_lock, open(LOG, "a") as f:
                f.write(f"{path} {rng or '-'}\n")
            with log_lock, open(LOG + ".headers", "a") as f:
                f.write(f"{path} " + " ".join(f"{k}={v}" for k, v in directives.items()) + "\n")
            moved = redirect_rule(path)
            if moved:
                redirect(conn, *moved)
            elif path.startswith("/hostile/"):
                serve_hostile(conn, path[len("/hostile/"):], rng)
            elif path.startswith("/files/"):
                serve_file(conn, os.path.join(FOLDER, os.path.basename(path)), rng)
            elif path.startswith("/slow-end/"):
                serve_file(conn, os.path.join(FOLDER, os.path.basename(path)), "", slow_end=True)
            elif path == "/chunked":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
            elif path == "/redirect":
                reply(conn, "302 Found", [("Location", "/files/a.bin"), ("Content-Length", "0")])
            elif path == "/missing":
                reply(conn, "404 Not Found", [("Content-Length", "0")])
            elif path == "/error":
                reply(conn, "500 Internal Server Error", [("Content-Length", "0")])
            elif path == "/always416":
                reply(conn, "416 Range Not Satisfiable", [("Content-Length", "0")])
            elif path.startswith("/garbage-close/"):
                try:
                    size = os.path.getsize(os.path.join(FOLDER, os.path.basename(path)))
                except OSError:
                    reply(conn, "404 Not Found", [("Content-Length", "0")])
                    continue
                conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n\r\n".encode() +
                             b"g" * (size // 2))
                return
            elif path == "/stall-headers" or path.startswith("/stall-headers/"):
                time.sleep(STALL)
                return
            elif path == "/stall-body":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"s" * 1000)
                time.sleep(STALL)
                return
            elif path == "/close-mid":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"c" * 5000)
                return
            elif path == "/malformed":
                conn.sendall(b"THIS IS NOT HTTP\r\n\r\n")
                return
            elif path.startswith("/range-from/"):
                with open(os.path.join(FOLDER, "a.bin"), "rb") as f:
                    data = f.read()
                start = int(path.rsplit("/", 1)[1])
                reply(conn, "206 Partial Content",
                      [("Content-Length", str(len(data) - start)),
                       ("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")],
                      data[start:])
            elif path.startswith("/drip/"):
                interval, step, length = (int(x) for x in path.split("/")[2:5])
                conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {length}\r\n\r\n".encode())
                sent = 0
                while sent < length:
                    n = min(step, length - sent)
                    conn.sendall(b"d" * n)
                    sent += n
                    parts = sent // step
                    with log_lock, open(LOG, "a") as f:
                        f.write(f"{path} sent {parts}\n")
                    time.sleep(interval / 1000)
                return
            elif path.startswith("/endless/"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n")
                block = b"1.zip\n" * 10000
                while True:
                    conn.sendall(block)
            elif path == "/ignore-range":
                serve_file(conn, os.path.join(FOLDER, "a.bin"), rng, honour_range=False)
            elif path == "/refuse-range":
                if rng:
                    size = os.path.getsize(os.path.join(FOLDER, "a.bin"))
                    reply(conn, "416 Range Not Satisfiable",
                          [("Content-Range", f"bytes */{size}"), ("Content-Length", "0")])
                else:
                    serve_file(conn, os.path.join(FOLDER, "a.bin"), None)
            else:
                reply(conn, "404 Not Found", [("Content-Length", "0")])
    except OSError:
        pass
    finally:
        conn.close()


if __name__ == "__main__":
    listening.serve(handle)
