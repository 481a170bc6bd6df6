#!/usr/bin/env python3
"""Stand-in of the report server, for tests: TLS on 127.0.0.1.

Reads one upload per connection and checks it field by field against the
report format (all integers u32 little-endian, every text after its length
with its NUL counted):
  header: 3777, the sender tag "vesk-sa", the version label (at most 64
          bytes), an empty text (length 0), the MAC text, the log flag 0/1;
  then blocks: {12 + c, 1001, c, description} (only before any file),
          {16 + n, 2001, size, n, name} and the file's bytes,
          {8, 3001} which ends the upload and is answered.
Every connection is written as one JSON line to the log: the fields, the
files (name, size, base64 content), the raw bytes (base64), how the upload
ended and a list of problems (empty when all is well).

How it answers comes from a script file, read again for every connection:
  {"mode": "ok"}           {0, 0}
  {"mode": "code", "code": n}   {0, n}
  {"mode": "split"}        {0, 0} in two writes of 4 bytes
  {"mode": "close"}        closes without an answer
  {"mode": "short"}        5 bytes, then closes
  {"mode": "garbage"}      64 random bytes
  {"mode": "never"}        says nothing for hang_ms (default 30000), then closes

  report_server.py --cert C --key K --port-file F --log L [--script S]
"""

import argparse
import base64
import json
import os
import socket
import ssl
import struct
import threading
import time

LOG_LOCK = threading.Lock()


class Upload:
    def __init__(self, conn):
        self.conn = conn
        self.raw = bytearray()
        self.problems = []

    def read(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.conn.recv(n - len(out))
            if not chunk:
                raise EOFError()
            out += chunk
        self.raw += out
        return bytes(out)

    def u32(self):
        return struct.unpack("<I", self.read(4))[0]

    def text(self, where, limit=None):
        n = self.u32()
        if n == 0:
            return None
        if limit is not None and n > limit:
            self.problems.append(f"{where}: length {n} above {limit}")
            raise EOFError()
        data = self.read(n)
        if data[-1:] != b"\0":
            self.problems.append(f"{where}: no NUL at its end")
        return data[:-1].decode("utf-8", "replace")


def handle(conn, args, record):
    up = Upload(conn)
    record["files"] = []
    record["ended"] = "eof"
    try:
        typ = up.u32()
        if typ != 3777:
            up.problems.append(f"upload type {typ}")
        tag = up.text("sender tag", 64)
        if tag != "vesk-sa":
            up.problems.append(f"sender tag {tag!r}")
        record["version"] = up.text("version label", 64)
        empty = up.text("empty text")
        if empty is not None:
            up.problems.append(f"empty text field holds {empty!r}")
        record["mac"] = up.text("mac", 64)
        flag = up.u32()
        if flag not in (0, 1):
            up.problems.append(f"log flag {flag}")
        record["unencrypted"] = flag
        record["ended"] = "header-only"
        while True:
            try:
                size = up.u32()
            except EOFError:
                break
            record["ended"] = "eof"
            kind = up.u32()
            if kind == 1001:
                if record["files"] or "description" in record:
                    up.problems.append("description block after files or twice")
                c = up.u32()
                if size != 12 + c:
                    up.problems.append(f"description block size {size} for {c}")
                data = up.read(c)
                if data[-1:] != b"\0":
                    up.problems.append("description without NUL")
                record["description"] = data[:-1].decode("utf-8", "replace")
            elif kind == 2001:
                fsize = up.u32()
                n = up.u32()
                if size != 16 + n:
                    up.problems.append(f"file block size {size} for name length {n}")
                name = up.read(n)
                if name[-1:] != b"\0":
                    up.problems.append("file name without NUL")
                content = up.read(fsize)
                record["files"].append({"name": name[:-1].decode("utf-8", "replace"), "size": fsize,
                                        "content_b64": base64.b64encode(content).decode()})
            elif kind == 3001:
                if size != 8:
                    up.problems.append(f"end block size {size}")
                record["ended"] = "end-block"
                break
            else:
                up.problems.append(f"unknown block {kind} of size {size}")
                break
    except EOFError:
        pass
    except (ssl.SSLError, OSError) as e:
        record["ended"] = f"error: {e}"
    record["raw_b64"] = base64.b64encode(bytes(up.raw)).decode()
    record["problems"] = up.problems
    if record["ended"] != "end-block":
        return
    script = {"mode": "ok"}
    if args.script and os.path.exists(args.script):
        with open(args.script) as f:
            script = json.load(f)
    mode = script.get("mode", "ok")
    record["answered"] = mode
    if mode == "ok":
        conn.sendall(struct.pack("<II", 0, 0))
    elif mode == "code":
        conn.sendall(struct.pack("<II", 0, int(script.get("code", 1))))
    elif mode == "split":
        conn.sendall(struct.pack("<I", 0))
        time.sleep(0.2)
        conn.sendall(struct.pack("<I", 0))
    elif mode == "short":
        conn.sendall(b"\0\0\0\0\0")
    elif mode == "garbage":
        conn.sendall(os.urandom(64) + b"\xff\xff\xff\xff")
    elif mode == "never":
        time.sleep(script.get("hang_ms", 30000) / 1000.0)
    # "close": nothing


def serve_one(raw, ctx, args):
    record = {}
    try:
        raw.settimeout(60)
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        record = {"ended": f"tls refused: {e}", "files": [], "problems": [], "raw_b64": ""}
        write_record(args, record)
        raw.close()
        return
    try:
        handle(conn, args, record)
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    finally:
        conn.close()
        write_record(args, record)


def write_record(args, record):
    with LOG_LOCK:
        with open(args.log, "a") as f:
            f.write(json.dumps(record) + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--script")
    args = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, args.port_file)
    while True:
        raw, _ = srv.accept()
        threading.Thread(target=serve_one, args=(raw, ctx, args), daemon=True).start()


if __name__ == "__main__":
    main()
