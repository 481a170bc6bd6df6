#!/usr/bin/env python3
"""Stand-in of the crash-report server, for tests: HTTPS on 127.0.0.1.

Answers GET /cr/v1.0/<appId>:3/properties and POST /cr/v1.0/run-info and
/cr/v1.0/crash. Every request is checked field by field against the documents
the crash reporter must send (member order, types, fixed values, and for a
minidump the file inside it, read against the minidump format's documented
layout) and written as one JSON line to the log: method, path, headers, the
parsed document, what was found in a dump, and a list of problems (empty when
all is well).

How it answers comes from a script file, read again for every request, so a
test can change it between two calls:
  {"properties": {"status": 200, "body": "{...}", "delay_ms": 0, "mode": "answer"},
   "run-info": {...}, "crash": {...}}
"bodies": [...] in place of "body" answers the n-th request with the n-th
body (the last one repeated). mode "answer" (the default) answers, "close" closes the connection without an
answer, "hang" says nothing for hang_ms (default 30000) and then closes.

  crash_report_server.py --cert C --key K --port-file F --log L [--script S]
"""

import argparse
import base64
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TIME_STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}$")
IPV4 = re.compile(r"^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$")
HEX32 = re.compile(r"^[0-9a-f]{32}$")
SAFE_ID = re.compile(r"^[A-Za-z0-9-]{1,64}$")

LOG_LOCK = threading.Lock()


class Checker:
    def __init__(self):
        self.problems = []

    def fail(self, where, what):
        self.problems.append(f"{where}: {what}")

    def ordered(self, pairs, where):
        names = [name for name, _ in pairs]
        if names != sorted(names, key=lambda n: n.encode("utf-8")):
            self.fail(where, f"members not in name order: {names}")
        if len(set(names)) != len(names):
            self.fail(where, f"a member twice: {names}")

    def walk_order(self, value, where="$"):
        if isinstance(value, list) and value and isinstance(value[0], tuple):
            self.ordered(value, where)
            for name, item in value:
                self.walk_order(item, f"{where}.{name}")
        elif isinstance(value, list):
            for i, item in enumerate(value):
                self.walk_order(item, f"{where}[{i}]")

    def keys(self, obj, where, required, optional=()):
        if not isinstance(obj, dict):
            self.fail(where, f"not an object: {obj!r}")
            return False
        have = set(obj)
        missing = set(required) - have
        extra = have - set(required) - set(optional)
        if missing:
            self.fail(where, f"missing {sorted(missing)}")
        if extra:
            self.fail(where, f"unexpected {sorted(extra)}")
        return not missing

    def kind(self, obj, name, types, where):
        value = obj.get(name)
        types = types if isinstance(types, tuple) else (types,)
        # bool is an int in Python: keep them apart.
        if isinstance(value, bool) and bool not in types:
            self.fail(f"{where}.{name}", f"is a boolean, wanted {types}")
            return False
        if not isinstance(value, types):
            self.fail(f"{where}.{name}", f"{value!r} is not {types}")
            return False
        return True

    def match(self, obj, name, pattern, where):
        if self.kind(obj, name, str, where) and not pattern.match(obj[name]):
            self.fail(f"{where}.{name}", f"{obj[name]!r} has the wrong form")

    def layout(self, text):
        if text.endswith("\n"):
            self.fail("text", "ends with a line end")
        for number, line in enumerate(text.split("\n"), 1):
            indent = len(line) - len(line.lstrip(" "))
            if indent % 3:
                self.fail("text", f"line {number} indented by {indent}")
                break
        for line in text.split("\n"):
            if re.match(r'^\s*"[^"]*"\s*:', line) and not re.match(r'^\s*"[^"]*" : ', line):
                self.fail("text", f"name and value not separated by ' : ': {line[:60]}")
                break

    def common(self, doc):
        app = doc.get("app", {})
        if self.keys(app, "app", ["appId", "build", "hvcrVersion", "version"], ["extra"]):
            for name in ("appId", "build", "version"):
                self.kind(app, name, str, "app")
            if app["hvcrVersion"] != "1.0.4":
                self.fail("app.hvcrVersion", repr(app["hvcrVersion"]))
        self.kind(doc, "device", str, "$")
        os_section = doc.get("os", {})
        if self.keys(os_section, "os", ["locale", "name", "version"]):
            for name in ("locale", "name", "version"):
                self.kind(os_section, name, str, "os")
        session = doc.get("session", {})
        if self.keys(session, "session", ["appStartTime", "deviceId", "hvcrExecutionId"]):
            self.match(session, "appStartTime", TIME_STAMP, "session")
            self.match(session, "deviceId", HEX32, "session")
            self.match(session, "hvcrExecutionId", SAFE_ID, "session")

    def run_info(self, doc):
        if self.keys(doc, "$", ["app", "device", "os", "session"]):
            self.common(doc)
            if "extra" in doc["app"]:
                self.fail("app.extra", "run information carries extra data")

    def system(self, system):
        required = ["battery", "cpu", "diskSpaceFree", "diskSpaceTotal", "graphicDevices",
                    "installedDiskSpaceFree", "installedDiskSpaceTotal", "isRdp", "memoryTotal",
                    "memoryUsage", "net", "screenResolutionHeight", "screenResolutionWidth",
                    "timeZone", "uiOrientation"]
        if not self.keys(system, "system", required):
            return
        self.kind(system, "battery", float, "system")
        cpu = system["cpu"]
        if self.keys(cpu, "system.cpu", ["arch", "cores", "desc", "usage"]):
            self.kind(cpu, "arch", str, "system.cpu")
            self.kind(cpu, "cores", int, "system.cpu")
            self.kind(cpu, "desc", str, "system.cpu")
            if self.kind(cpu, "usage", (int, float), "system.cpu") and not 0 <= cpu["usage"] <= 100:
                self.fail("system.cpu.usage", repr(cpu["usage"]))
        for total, free in (("diskSpaceTotal", "diskSpaceFree"),
                            ("installedDiskSpaceTotal", "installedDiskSpaceFree")):
            pair = (system[total], system[free])
            numbers = all(isinstance(v, int) and not isinstance(v, bool) for v in pair)
            if not (numbers and pair[1] <= pair[0]) and pair != ("", ""):
                self.fail(f"system.{total}", f"{pair!r} is neither two sizes nor two empty texts")
        devices = system["graphicDevices"]
        if not (devices == 0 and not isinstance(devices, bool)) and not (
                isinstance(devices, list) and all(isinstance(d, str) for d in devices)):
            self.fail("system.graphicDevices", repr(devices))
        self.kind(system, "isRdp", bool, "system")
        if self.kind(system, "memoryTotal", int, "system") and self.kind(
                system, "memoryUsage", int, "system") and system["memoryUsage"] > system["memoryTotal"]:
            self.fail("system.memoryUsage", "more than the total")
        net = system["net"]
        if self.keys(net, "system.net", ["mobileNetwork", "wifi"], ["ipList"]):
            if net["wifi"] != {"connected": False}:
                self.fail("system.net.wifi", repr(net["wifi"]))
            if net["mobileNetwork"] != {"carriers": [""]}:
                self.fail("system.net.mobileNetwork", repr(net["mobileNetwork"]))
            if "ipList" in net and not (isinstance(net["ipList"], list) and
                                        all(isinstance(a, str) and IPV4.match(a) for a in net["ipList"])):
                self.fail("system.net.ipList", repr(net["ipList"]))
        self.kind(system, "screenResolutionHeight", int, "system")
        self.kind(system, "screenResolutionWidth", int, "system")
        self.match(system, "timeZone", re.compile(r"^([+-]\d{4})?$"), "system")
        if system["uiOrientation"] != "":
            self.fail("system.uiOrientation", repr(system["uiOrientation"]))

    def breadcrumbs(self, crumbs, where):
        if not isinstance(crumbs, list):
            self.fail(where, f"not a list: {crumbs!r}")
            return
        if len(crumbs) > 100:
            self.fail(where, f"{len(crumbs)} entries")
        for i, entry in enumerate(crumbs):
            at = f"{where}[{i}]"
            if self.keys(entry, at, ["breadcrumb", "time", "type"]):
                self.kind(entry, "breadcrumb", str, at)
                self.match(entry, "time", TIME_STAMP, at)
                if self.kind(entry, "type", int, at) and entry["type"] not in (0, 1, 2, 3):
                    self.fail(f"{at}.type", repr(entry["type"]))

    def crash(self, doc, facts):
        if not self.keys(doc, "$", ["app", "crash", "device", "os", "session", "system"],
                         ["gameEngine"]):
            return
        self.common(doc)
        self.system(doc["system"])
        if "gameEngine" in doc:
            engine = doc["gameEngine"]
            if self.keys(engine, "gameEngine", ["unreal"]):
                self.kind(engine, "unreal", str, "gameEngine")
        crash = doc["crash"]
        data_type = crash.get("dataType") if isinstance(crash, dict) else None
        base = ["breadcrumbs", "crashTime", "data", "dataType", "isHandled", "log"]
        if data_type == "miniDump":
            required = base + ["userNote"]
        elif data_type in ("stacktrace", "(sampled)"):
            required = base
        else:
            self.fail("crash.dataType", repr(data_type))
            return
        if not self.keys(crash, "crash", required):
            return
        self.match(crash, "crashTime", TIME_STAMP, "crash")
        self.kind(crash, "log", str, "crash")
        self.kind(crash, "isHandled", bool, "crash")
        if data_type != "stacktrace" and crash["isHandled"] is not False:
            self.fail("crash.isHandled", "a crash counts as handled")
        data = crash["data"]
        if not (isinstance(data, list) and len(data) == 1 and isinstance(data[0], str)):
            self.fail("crash.data", f"not one text: {str(data)[:80]}")
            return
        if data_type == "(sampled)":
            if data != [""] or crash["breadcrumbs"] != []:
                self.fail("crash", "a sampled report carries data or breadcrumbs")
            return
        self.breadcrumbs(crash["breadcrumbs"], "crash.breadcrumbs")
        if data_type == "miniDump":
            self.kind(crash, "userNote", str, "crash")
            try:
                dump = base64.b64decode(data[0], validate=True)
            except ValueError as error:
                self.fail("crash.data", f"not base64: {error}")
                return
            facts.update(check_minidump(dump, self))


def read_string(dump, rva, checker, where):
    if rva + 4 > len(dump):
        checker.fail(where, "string outside the file")
        return ""
    (size,) = struct.unpack_from("<I", dump, rva)
    if size % 2 or rva + 4 + size + 2 > len(dump):
        checker.fail(where, "string length outside the file")
        return ""
    return dump[rva + 4:rva + 4 + size].decode("utf-16-le", "replace")


def check_minidump(dump, checker):
    """Reads the header, directory and the streams the reporter must write."""
    facts = {"size": len(dump)}
    if len(dump) < 32 or dump[:4] != b"MDMP":
        checker.fail("dump", "no minidump signature")
        return facts
    version, count, directory = struct.unpack_from("<III", dump, 4)
    if version & 0xFFFF != 0xA793:
        checker.fail("dump", f"version {version:#x}")
    if directory + 12 * count > len(dump):
        checker.fail("dump", "directory outside the file")
        return facts
    streams = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", dump, directory + 12 * i)
        if rva + size > len(dump):
            checker.fail("dump", f"stream {kind} outside the file")
            return facts
        streams[kind] = (size, rva)
    for kind in (3, 4, 6, 7):
        if kind not in streams:
            checker.fail("dump", f"stream {kind} missing")
            return facts
    size, rva = streams[7]
    architecture = struct.unpack_from("<H", dump, rva)[0]
    platform = struct.unpack_from("<I", dump, rva + 20)[0]
    facts["architecture"] = architecture
    if platform != 0x8201:
        checker.fail("dump.systemInfo", f"platform {platform:#x}")
    size, rva = streams[6]
    thread_id, _, code, flags = struct.unpack_from("<IIII", dump, rva)
    address = struct.unpack_from("<Q", dump, rva + 24)[0]
    context_size, context_rva = struct.unpack_from("<II", dump, rva + 160)
    facts.update(exception_thread=thread_id, exception_code=code, exception_flags=flags,
                 exception_address=address)
    if context_rva + context_size > len(dump) or context_size < 1232:
        checker.fail("dump.exception", "context outside the file")
    size, rva = streams[3]
    (threads,) = struct.unpack_from("<I", dump, rva)
    if rva + 4 + 48 * threads > len(dump):
        checker.fail("dump.threads", "thread list outside the file")
        return facts
    ids = []
    facts["threads"] = []
    for i in range(threads):
        at = rva + 4 + 48 * i
        tid = struct.unpack_from("<I", dump, at)[0]
        stack_start = struct.unpack_from("<Q", dump, at + 24)[0]
        stack_size, stack_rva = struct.unpack_from("<II", dump, at + 32)
        thread_context_size, thread_context_rva = struct.unpack_from("<II", dump, at + 40)
        if stack_rva + stack_size > len(dump):
            checker.fail("dump.threads", f"stack of {tid} outside the file")
            continue
        if thread_context_size and (thread_context_size < 1232 or
                                    thread_context_rva + thread_context_size > len(dump)):
            checker.fail("dump.threads", f"context of {tid} outside the file")
            continue
        ids.append(tid)
        # What a test can tell a thread by: whether its stack pointer lies in
        # its stack, and the markers ("...-MARKER") the test put on that stack.
        rsp = struct.unpack_from("<Q", dump, thread_context_rva + 152)[0] if thread_context_size else 0
        stack = dump[stack_rva:stack_rva + stack_size]
        facts["threads"].append({
            "tid": tid, "has_context": thread_context_size > 0, "stack_size": stack_size,
            "sp_in_stack": stack_start <= rsp < stack_start + stack_size,
            "markers": sorted({m.decode() for m in re.findall(rb"[A-Z][A-Z0-9-]{2,40}-MARKER", stack)})})
        if tid == thread_id:
            facts["stack_size"] = stack_size
    if thread_id not in ids:
        checker.fail("dump.threads", "the crashing thread is not listed")
    size, rva = streams[4]
    (modules,) = struct.unpack_from("<I", dump, rva)
    if rva + 4 + 108 * modules > len(dump):
        checker.fail("dump.modules", "module list outside the file")
        return facts
    names = []
    for i in range(modules):
        name_rva = struct.unpack_from("<I", dump, rva + 4 + 108 * i + 20)[0]
        names.append(read_string(dump, name_rva, checker, "dump.modules"))
    facts["modules"] = [os.path.basename(n) for n in names]
    return facts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def route(self):
        if self.command == "GET" and re.match(r"^/cr/v1\.0/[A-Za-z0-9._~%-]+:3/properties$", self.path):
            return "properties"
        if self.command == "POST" and self.path == "/cr/v1.0/run-info":
            return "run-info"
        if self.command == "POST" and self.path == "/cr/v1.0/crash":
            return "crash"
        return None

    def handle_any(self):
        route = self.route()
        entry = {"method": self.command, "path": self.path, "route": route,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "problems": []}
        checker = Checker()
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        if route is None:
            checker.fail("request", "unknown path")
        elif route != "properties":
            if self.headers.get("Content-type", "").lower() != "application/json":
                checker.fail("headers", f"content type {self.headers.get('Content-type')!r}")
            if self.headers.get("Expect"):
                checker.fail("headers", "Expect header sent")
            text = body.decode("utf-8", "replace")
            try:
                pairs = json.loads(text, object_pairs_hook=lambda p: list(p))
                checker.walk_order(pairs)
                doc = json.loads(text)
                checker.layout(text)
            except ValueError as error:
                checker.fail("body", f"not JSON: {error}")
                doc = None
            if doc is not None:
                facts = {}
                try:
                    if route == "run-info":
                        checker.run_info(doc)
                    else:
                        checker.crash(doc, facts)
                except Exception as error:  # a shape the checks did not expect
                    checker.fail("document", f"check failed: {error!r}")
                if isinstance(doc, dict) and isinstance(doc.get("crash"), dict):
                    data = doc["crash"].get("data")
                    if doc["crash"].get("dataType") == "miniDump" and isinstance(data, list):
                        doc["crash"]["data"] = [f"<{len(str(data[0]))} base64 characters>"]
                entry["document"] = doc
                if facts:
                    entry["dump"] = facts
        entry["problems"] = checker.problems
        with LOG_LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
        self.answer(route)

    def answer(self, route):
        script = {}
        try:
            with open(self.server.script_path, encoding="utf-8") as f:
                script = json.load(f)
        except (OSError, ValueError):
            pass
        plan = script.get(route or "", {})
        with LOG_LOCK:
            count = self.server.counts.get(route, 0)
            self.server.counts[route] = count + 1
        if "bodies" in plan:  # one body per request in turn, the last one repeated
            bodies = plan["bodies"]
            plan = dict(plan, body=bodies[min(count, len(bodies) - 1)])
        mode = plan.get("mode", "answer")
        time.sleep(plan.get("delay_ms", 0) / 1000.0)
        if mode == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if mode == "hang":
            time.sleep(plan.get("hang_ms", 30000) / 1000.0)
            self.close_connection = True
            return
        default = "{}" if route == "properties" else "OK"
        payload = plan.get("body", default).encode("utf-8")
        self.send_response(plan.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = handle_any
    do_POST = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up (a refused certificate, a time-out) are part
        # of the tests; their broken connections are no news.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", default="")
    parser.add_argument("--lifetime-s", type=float, default=600)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # The handshake happens in the request's thread, so a client that never
    # completes it holds up nobody else.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.log_path = args.log
    server.script_path = args.script
    server.counts = {}
    # Ends by itself, whatever happens to the test that started it.
    threading.Timer(args.lifetime_s, lambda: os._exit(0)).start()
    temporary = args.port_file + ".part"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
