#!/usr/bin/env python3
"""A scriptable stand-in for the maker's services, for tests only.

It listens on 127.0.0.1 on a free port, over TLS with a certificate signed by a test
certificate authority that it makes with the `openssl` tool (or in plain HTTP), and answers
each request from a route table: status, headers, body, delays, chunked or short bodies,
interim responses, early answers, dropped or reset connections. With --proxy it is instead a
forward proxy that tunnels CONNECT requests to 127.0.0.1 only.

It is driven through its standard streams, one line per message:
- its first line on stdout is JSON: {"port": N, "ca": "<CA file>", "certdir": "<folder>"};
- each line on stdin is a JSON command, answered by one line on stdout:
    {"cmd": "routes", "routes": [...]}   replaces the route table      -> {"ok": true}
    {"cmd": "requests"}                  the requests received so far  -> one line (see below)
    {"cmd": "clear"}                     forgets them                  -> {"ok": true}
    {"cmd": "quit"}                      stops the service             -> {"ok": true}
  The requests answer is {"count": N} followed by N lines, one per request in arrival order,
  each tab-separated key=value pairs with percent-encoded values (keys: method, path, version,
  length, md5, body (up to 64 KiB, byte for byte), decoded_md5 and decoded_length for deflated bodies, and
  h.<lower-case header name> for every header).
It never reaches beyond 127.0.0.1. Python standard library only. See README.md beside it.
"""

import argparse
import base64
import faulthandler
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

OUTPUT_LOCK = threading.Lock()

# Control commands that fakes built on this one add: name -> function(server, command) returning
# the answer (a dict, written as one JSON line).
EXTRA_COMMANDS = {}


def emit(line):
    with OUTPUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def log(text):
    if os.environ.get("FAKE_SERVICE_VERBOSE"):
        sys.stderr.write("fake_service: %s\n" % text)
        sys.stderr.flush()


# ------------------------------------------------------------------------------------------
# Certificates


def run_openssl(arguments, folder):
    subprocess.run(["openssl"] + arguments, cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ensure_authority(folder):
    """Creates ca.pem and ca.key in the folder unless they are there already."""
    ca_file = os.path.join(folder, "ca.pem")
    if os.path.exists(ca_file):
        return ca_file
    # Made under a temporary name and renamed, so a concurrent reader never sees half a file.
    tag = "%d-%d" % (os.getpid(), threading.get_ident())
    run_openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", "ca.key." + tag, "-out", "ca.pem." + tag, "-days", "3",
                 "-subj", "/CN=Corvane Test Authority",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
    os.replace(os.path.join(folder, "ca.key." + tag), os.path.join(folder, "ca.key"))
    os.replace(os.path.join(folder, "ca.pem." + tag), ca_file)
    return ca_file


def ensure_server_certificate(folder, names):
    """A key and certificate for the subject alternative names, signed by the authority."""
    digest = hashlib.md5(names.encode()).hexdigest()[:12]
    cert_file = os.path.join(folder, "server-%s.pem" % digest)
    key_file = os.path.join(folder, "server-%s.key" % digest)
    if os.path.exists(cert_file) and os.path.exists(key_file):
        return cert_file, key_file
    tag = "%d-%d" % (os.getpid(), threading.get_ident())
    with open(os.path.join(folder, "ext." + tag), "w") as ext:
        ext.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                  "basicConstraints=critical,CA:FALSE\n" % names)
    run_openssl(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", "key." + tag, "-out", "csr." + tag,
                 "-subj", "/CN=Corvane Test Service"], folder)
    run_openssl(["x509", "-req", "-in", "csr." + tag, "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-CAserial", "serial." + tag, "-days", "2",
                 "-extfile", "ext." + tag, "-out", "cert." + tag], folder)
    os.replace(os.path.join(folder, "key." + tag), key_file)
    os.replace(os.path.join(folder, "cert." + tag), cert_file)
    for leftover in ("ext.", "csr.", "serial."):
        try:
            os.remove(os.path.join(folder, leftover + tag))
        except OSError:
            pass
    return cert_file, key_file


# ------------------------------------------------------------------------------------------
# Route table

class Routes:
    """The route table and the requests received, shared by all connection threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []
        self.hits = {}
        self.requests = []

    def replace(self, routes):
        with self.lock:
            self.routes = list(routes)
            self.hits = {}

    def record(self, record):
        with self.lock:
            self.requests.append(record)

    def take_requests(self):
        with self.lock:
            return list(self.requests)

    def clear(self):
        with self.lock:
            self.requests = []

    @staticmethod
    def matches(route, method, path):
        """Whether a route serves a request: its method ("*": any), then its path or prefix."""
        want_method = route.get("method", "*")
        if want_method != "*" and want_method != method:
            return False
        # A route path with a query matches the whole target; one without matches any query.
        target = path if "?" in route.get("path", "") else path.split("?", 1)[0]
        if "path" in route and route["path"] != target:
            return False
        if "prefix" in route and not target.startswith(route["prefix"]):
            return False
        return True

    def first_match(self, method, path):
        """The first route that serves a request, or None; counts no hit (for fakes built on
        this one that serve some routes themselves)."""
        with self.lock:
            for route in self.routes:
                if Routes.matches(route, method, path):
                    return route
        return None

    def find(self, method, path):
        """The response for a request: the route's next one in its sequence (the last repeats)."""
        with self.lock:
            for index, route in enumerate(self.routes):
                if not Routes.matches(route, method, path):
                    continue
                responses = route.get("responses")
                if responses is None:
                    return route
                count = self.hits.get(index, 0)
                self.hits[index] = count + 1
                return responses[min(count, len(responses) - 1)]
        return {"status": 404, "body": "no route for %s %s" % (method, path)}


def body_bytes(response):
    if "body_size" in response:
        size = int(response["body_size"])
        pattern = bytes(range(251))
        return (pattern * (size // 251 + 1))[:size]
    if "body_base64" in response:
        return base64.b64decode(response["body_base64"])
    return response.get("body", "").encode("utf-8")


# ------------------------------------------------------------------------------------------
# Request handling


class StallWatch:
    """Tells on standard error, with every thread's stack, when one request has been in the fake
    for longer than any delay a test asks for (CORVANE_FAKE_STALL_REPORT_S, default 90 s, below
    the clients' own no-progress bounds). A client that gives up on a silent fake then shows
    whether the fake was waiting for the request's bytes, stuck in its own work, or had no
    request in progress at all."""

    def __init__(self):
        self.after = float(os.environ.get("CORVANE_FAKE_STALL_REPORT_S", "90"))
        self.lock = threading.Lock()
        self.active = {}  # thread ident -> [start, description, told]
        threading.Thread(target=self.run, daemon=True).start()

    def begin(self, description):
        with self.lock:
            self.active[threading.get_ident()] = [time.monotonic(), description, False]

    def end(self):
        with self.lock:
            self.active.pop(threading.get_ident(), None)

    def run(self):
        while True:
            time.sleep(min(1.0, self.after / 4))
            now = time.monotonic()
            late = []
            with self.lock:
                for entry in self.active.values():
                    if not entry[2] and now - entry[0] >= self.after:
                        entry[2] = True
                        late.append("%s (%.0f s)" % (entry[1], now - entry[0]))
            if late:
                with OUTPUT_LOCK:
                    sys.stderr.write("fake_service: requests in progress for too long: %s; every thread:\n"
                                     % ", ".join(late))
                    sys.stderr.flush()
                    faulthandler.dump_traceback(file=sys.stderr, all_threads=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CorvaneFake/1"

    # A request counts from its request line to its end (a kept-alive connection waiting for
    # the next one is not a request in progress).
    def parse_request(self):
        parsed = super().parse_request()
        # A proxy's tunnel lasts as long as the transfer it carries.
        if parsed and self.command != "CONNECT":
            self.server.stall_watch.begin("%s %s from port %s" % (self.command, self.path,
                                                                  self.client_address[1]))
        return parsed

    def handle_one_request(self):
        try:
            super().handle_one_request()
        finally:
            self.server.stall_watch.end()

    def log_message(self, fmt, *args):
        log(fmt % args)

    # Every verb goes through one place.
    def do_GET(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def do_HEAD(self):
        self.serve()

    def do_CONNECT(self):
        if not self.server.proxy_mode:
            self.send_error(405)
            return
        self.tunnel()

    def handle_expect_100(self):
        # Decided per route in serve(): answering 100 here would be too early to know it.
        return True

    # --- reading the request body -----------------------------------------------------

    def read_exactly(self, count):
        data = b""
        while len(data) < count:
            piece = self.rfile.read(count - len(data))
            if not piece:
                break
            data += piece
        return data

    def read_chunked(self):
        data = b""
        while True:
            line = self.rfile.readline()
            if not line:
                break
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while True:
                    trailer = self.rfile.readline()
                    if not trailer or trailer in (b"\r\n", b"\n"):
                        break
                break
            data += self.read_exactly(size)
            self.rfile.readline()
        return data

    def read_body(self, limit=None):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return self.read_chunked()
        length = int(self.headers.get("Content-Length", "0") or "0")
        if limit is not None:
            length = min(length, limit)
        return self.read_exactly(length)

    # --- answering ----------------------------------------------------------------------

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def reset_connection(self):
        """Closes with a TCP reset instead of an orderly close (no FIN goes out first)."""
        sock = self.connection
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(sock.detach())
        except OSError:
            pass
        self.close_connection = True

    def drop(self, how):
        if how == "reset":
            self.reset_connection()
        else:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(self):
        response = self.server.routes.find(self.command, self.path)
        expects = self.headers.get("Expect", "").lower() == "100-continue"
        record = {"method": self.command, "path": self.path, "version": self.request_version,
                  "peer": str(self.client_address[1])}
        for name, value in self.headers.items():
            record["h." + name.lower()] = value

        if response.get("delay_before_read"):
            time.sleep(float(response["delay_before_read"]))

        # Connection failures before anything is read.
        if response.get("drop") in ("close", "reset"):
            self.server.routes.record(record)
            self.drop(response["drop"])
            return

        body = b""
        early = response.get("answer_before_body", False)
        if "answer_after_body_bytes" in response:
            # Answers in the middle of the upload, then reads (and drops) the rest until the
            # client gives up or finishes.
            if expects:
                self.raw(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = self.read_body(int(response["answer_after_body_bytes"]))
            record["length"] = str(len(body))
            self.server.routes.record(record)
            payload = body_bytes(response)
            self.raw(("HTTP/1.1 %d Early\r\nContent-Length: %d\r\n\r\n"
                      % (int(response.get("status", 200)), len(payload))).encode() + payload)
            self.connection.settimeout(10)
            try:
                while self.rfile.read(65536):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if "reset_after_body_bytes" in response:
            if expects:
                self.raw(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = self.read_body(int(response["reset_after_body_bytes"]))
            record["length"] = str(len(body))
            self.server.routes.record(record)
            self.reset_connection()
            return
        if not early:
            if expects and response.get("expect", "continue") == "continue":
                self.raw(b"HTTP/1.1 100 Continue\r\n\r\n")
            if self.command in ("PUT", "POST") or self.headers.get("Content-Length") \
                    or self.headers.get("Transfer-Encoding"):
                body = self.read_body()
        record["length"] = str(len(body))
        record["md5"] = hashlib.md5(body).hexdigest()
        if len(body) <= 65536:
            record["body"] = body
        if self.headers.get("Content-Encoding", "").lower() == "deflate":
            try:
                decoded = zlib.decompress(body)
                record["decoded_md5"] = hashlib.md5(decoded).hexdigest()
                record["decoded_length"] = str(len(decoded))
            except zlib.error as failure:
                record["decoded_error"] = str(failure)
        self.server.routes.record(record)

        if response.get("delay"):
            time.sleep(float(response["delay"]))
        if response.get("drop") in ("close_after_body", "reset_after_body"):
            self.drop("reset" if response["drop"] == "reset_after_body" else "close")
            return

        payload = body if response.get("echo") else body_bytes(response)
        status = int(response.get("status", 200))
        head = "HTTP/1.1 %d %s\r\n" % (status, response.get("reason", self.responses.get(status, ("OK",))[0]))
        for interim in response.get("interim", []):
            self.raw(("HTTP/1.1 %d Interim\r\n\r\n" % int(interim)).encode())
        headers = response.get("headers", {})
        header_items = headers.items() if isinstance(headers, dict) else [tuple(h) for h in headers]
        lines = []
        names = set()
        for name, value in header_items:
            lines.append("%s: %s\r\n" % (name, value))
            names.add(name.lower())
        chunked = response.get("chunked", False)
        short = response.get("short")
        if chunked:
            lines.append("Transfer-Encoding: chunked\r\n")
        elif "content-length" not in names and not response.get("no_length"):
            lines.append("Content-Length: %d\r\n" % len(payload))
        if response.get("close") or early or short is not None or response.get("no_length"):
            lines.append("Connection: close\r\n")
            self.close_connection = True
        self.raw((head + "".join(lines) + "\r\n").encode("latin-1"))
        if self.command == "HEAD" or status in (204, 304):
            return
        if response.get("delay_body"):
            time.sleep(float(response["delay_body"]))
        if short is not None:
            self.raw(payload[:int(short)])
            self.drop("close")
            return
        if chunked:
            size = int(response.get("chunk_size", 1000))
            for start in range(0, len(payload), size):
                piece = payload[start:start + size]
                self.raw(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.raw(b"0\r\n\r\n")
        else:
            self.raw(payload)
        if early:
            self.drop("close")

    # --- forward proxy ------------------------------------------------------------------

    def tunnel(self):
        record = {"method": "CONNECT", "path": self.path, "version": self.request_version}
        for name, value in self.headers.items():
            record["h." + name.lower()] = value
        self.server.routes.record(record)
        wanted = self.server.proxy_auth
        if wanted:
            given = self.headers.get("Proxy-Authorization", "")
            expected = "Basic " + base64.b64encode(wanted.encode()).decode()
            if given != expected:
                self.raw(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"fake\"\r\n"
                         b"Content-Length: 0\r\n\r\n")
                return
        host, _, port = self.path.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            # Never a way out of the machine.
            self.raw(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except OSError:
            self.raw(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        # Only the connect is bounded: a far end that takes its time to answer (a loaded
        # machine) must not have its tunnel cut under it. Either end closing ends the tunnel.
        upstream.settimeout(None)
        self.raw(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.close_connection = True
        client = self.connection

        def pump(source, target):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    target.sendall(data)
            except OSError:
                pass
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        other.start()
        pump(client, upstream)
        other.join(30)
        upstream.close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, routes, tls_context, proxy_mode, proxy_auth):
        self.routes = routes
        self.tls_context = tls_context
        self.proxy_mode = proxy_mode
        self.proxy_auth = proxy_auth
        self.stall_watch = StallWatch()
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client that fails it
        # (or stalls in it) does not hold up the others.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as failure:
                log("handshake failed: %s" % failure)
                request.close()
                return
        try:
            super().finish_request(request, client_address)
        except Exception as failure:  # a dropped or reset connection ends here
            log("connection ended: %s" % failure)

    def handle_error(self, request, client_address):
        log("error on a connection from %s" % (client_address,))


# ------------------------------------------------------------------------------------------


def encode_record(record):
    """One request line. A bytes value (a body) is percent-encoded byte for byte, so the reader
    gets exactly the bytes received; a text value is encoded as UTF-8."""
    return "\t".join("%s=%s" % (key, urllib.parse.quote(value, safe=""))
                     for key, value in record.items())


def control_loop(server, routes):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
        except ValueError as failure:
            emit(json.dumps({"ok": False, "error": str(failure)}))
            continue
        name = command.get("cmd")
        if name == "routes":
            routes.replace(command.get("routes", []))
            emit(json.dumps({"ok": True}))
        elif name == "requests":
            taken = routes.take_requests()
            with OUTPUT_LOCK:
                sys.stdout.write(json.dumps({"count": len(taken)}) + "\n")
                for record in taken:
                    sys.stdout.write(encode_record(record) + "\n")
                sys.stdout.flush()
        elif name == "clear":
            routes.clear()
            emit(json.dumps({"ok": True}))
        elif name == "quit":
            emit(json.dumps({"ok": True}))
            break
        elif name in EXTRA_COMMANDS:
            try:
                answer = EXTRA_COMMANDS[name](server, command)
            except Exception as failure:  # a bad command fails the test, not the fake
                answer = {"ok": False, "error": str(failure)}
            emit(json.dumps(answer))
        else:
            emit(json.dumps({"ok": False, "error": "unknown command"}))
    # Standard input closed or quit: the owner is gone, so is the service.
    server.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--routes", help="JSON file with the initial route table")
    parser.add_argument("--certdir", help="folder for the authority and certificates "
                        "(reused when they exist; default: a new temporary folder)")
    parser.add_argument("--plain", action="store_true", help="plain HTTP instead of TLS")
    parser.add_argument("--cert-names", default="IP:127.0.0.1,DNS:localhost",
                        help="subject alternative names of the server certificate")
    parser.add_argument("--proxy", action="store_true", help="be a forward proxy (CONNECT)")
    parser.add_argument("--proxy-auth", help="user:password the proxy demands (Basic)")
    options = parser.parse_args()

    certdir = options.certdir or tempfile.mkdtemp(prefix="corvane-fake-")
    os.makedirs(certdir, exist_ok=True)
    ca_file = ""
    context = None
    if not options.plain and not options.proxy:
        ca_file = ensure_authority(certdir)
        cert_file, key_file = ensure_server_certificate(certdir, options.cert_names)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)

    routes = Routes()
    if options.routes:
        with open(options.routes) as table:
            routes.replace(json.load(table))

    server = Server(routes, context, options.proxy, options.proxy_auth)
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    serving.start()
    emit(json.dumps({"port": server.server_address[1], "ca": ca_file, "certdir": certdir}))
    control_loop(server, routes)
    serving.join(10)
    server.server_close()


if __name__ == "__main__":
    main()
