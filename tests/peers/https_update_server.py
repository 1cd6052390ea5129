#!/usr/bin/python3
"""The update host for the tests: HTTPS (http.server with ssl) on 127.0.0.1.

Usage: https_update_server.py CONFIG.json

CONFIG: {"host", "port" (0 = any), "docroot", "control", "log",
         "certs": {"good": [cert, key], "wrong_host": [...], "expired": [...]}}

The control file is read again for every connection, so a test changes the
server's behaviour between requests without a restart:
  {"cert": "good" | "wrong_host" | "expired",
   "update": {"/tavoro/Veltra.exe": "2024.05.17 08:30:00", ...},
   "rules": [{"method": "GET" | "*", "path": "/tavoro/x" | "*",
              "mode": "not_found" | "truncate" | "stall" | "stall_body" | "status"
                      | "stall_handshake" (the connection gets no TLS at all)
                      | "trickle" (the file with its length, "rate" bytes a second)
                      | "endless" (no length, bytes without end at "rate" a second, 0: at once)
                      | "announce" (a Content-Length of "length", then bytes without end),
              "status": 500, "location": "https://..." (optional, with "status"),
              "rate": 0, "length": 0}],
   "auth": {"user": "...", "password": "..."} | null,
   "post_status": 200}

Files are served from docroot (GET and HEAD, HTTP/1.0, with Content-Length
and the "Update" header when one is set for the path); POST bodies are
accepted and answered with post_status. Every request is logged as one line
  REQ <method> <path> <version> <sni> <User-Agent> <Content-Type> <Authorization> <body>
(tab-separated, each field in hexadecimal); a connection that carried no
request (a failed TLS handshake, or a client that left after it) is logged as
"DROPPED <reason>".
"""
import base64
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading

STOP = threading.Event()
LOG_LOCK = threading.Lock()
NOT_FOUND_PAGE = (b"<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
                  b"<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n")
MAX_BODY = 16 << 20


def load_json(path, default):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def log_line(config, text):
    with LOG_LOCK:
        with open(config["log"], "a", encoding="utf-8") as f:
            f.write(text + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "TestUpdateHost/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s - %s\n" % (self.address_string(), fmt % args))

    # One place decides what every method answers.
    def do_HEAD(self):
        self.answer("HEAD")

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")

    def rule(self, control, method):
        for r in control.get("rules", []):
            if r.get("method", "*") in ("*", method) and r.get("path", "*") in ("*", self.path):
                return r
        return None

    def answer(self, method):
        self.connection.kv_answered = True
        config, control = self.server.config, self.connection.kv_control
        body = b""
        if method == "POST":
            length = int(self.headers.get("Content-Length") or 0)
            if 0 <= length <= MAX_BODY:
                body = self.rfile.read(length)
        auth = self.headers.get("Authorization") or ""
        sni = getattr(self.connection, "kv_sni", None) or "-"
        fields = [method, self.path, self.request_version, sni, self.headers.get("User-Agent") or "",
                  self.headers.get("Content-Type") or "", auth]
        log_line(config, "\t".join(["REQ"] + [f.encode("utf-8", "replace").hex() for f in fields] + [body.hex()]))

        want = control.get("auth")
        if want:
            token = base64.b64encode(("%s:%s" % (want["user"], want["password"])).encode()).decode()
            if auth != "Basic " + token:
                return self.send_bytes(method, 401, b"<html><body>Unauthorized</body></html>\n", "text/html",
                                       {"WWW-Authenticate": 'Basic realm="tavoro"'})

        r = self.rule(control, method)
        mode = r.get("mode") if r else None
        if mode == "stall":
            STOP.wait(120)
            return
        if mode == "not_found":
            return self.send_bytes(method, 404, NOT_FOUND_PAGE, "text/html")
        if mode == "status":
            extra = {"Location": r["location"]} if r.get("location") else None
            return self.send_bytes(method, int(r.get("status", 500)),
                                   b"<html><body>Error</body></html>\n", "text/html", extra)
        if method == "POST":
            return self.send_bytes(method, int(control.get("post_status", 200)), b"OK\n", "text/plain")

        data = self.file_bytes()
        if data is None:
            return self.send_bytes(method, 404, NOT_FOUND_PAGE, "text/html")
        extra = {}
        update = control.get("update", {}).get(self.path)
        if update is not None:
            extra["Update"] = update
        if mode == "truncate" and method == "HEAD":
            # The header block itself cut short.
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Le")
            self.wfile.flush()
            self.close_connection = True
            return
        if mode in ("trickle", "endless", "announce"):
            return self.send_slowly(method, mode, data, extra, int(r.get("rate", 0)), int(r.get("length", 0)))
        if mode in ("truncate", "stall_body"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            for k, v in extra.items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data[:max(1, len(data) // 2)] if mode == "truncate" else data[:1024])
            self.wfile.flush()
            if mode == "stall_body":
                STOP.wait(120)
            self.close_connection = True
            return
        self.send_bytes(method, 200, data, "application/octet-stream", extra)

    def send_slowly(self, method, mode, data, extra, rate, length):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "trickle":
            self.send_header("Content-Length", str(len(data)))
        elif mode == "announce":
            self.send_header("Content-Length", str(length))
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        if method == "HEAD":
            return
        chunk = b"\x55" * 65536
        # A tenth of a second's bytes at a time: the rate holds with no gap
        # as long as a client's "no data for a second" limit.
        step = max(1, rate // 10) if rate > 0 else len(chunk)
        sent = 0
        try:
            while not STOP.is_set():
                if mode == "trickle":
                    if sent >= len(data):
                        return
                    piece = data[sent:sent + step]
                else:
                    piece = chunk[:step]
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                if rate > 0:
                    STOP.wait(len(piece) / rate)
        except OSError:
            pass

    def file_bytes(self):
        path = self.path.split("?", 1)[0]
        parts = [p for p in path.split("/") if p]
        if not parts or any(p in (".", "..") for p in parts):
            return None
        full = os.path.join(self.server.config["docroot"], *parts)
        try:
            with open(full, "rb") as f:
                return f.read()
        except OSError:
            return None

    def send_bytes(self, method, status, data, ctype, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if method != "HEAD":
            self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, config):
        self.config = config
        self.contexts = {}
        for name, (cert, key) in config["certs"].items():
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(cert, key)
            ctx.sni_callback = self.on_sni
            self.contexts[name] = ctx
        super().__init__((config["host"], config["port"]), Handler)

    @staticmethod
    def on_sni(sslsock, name, ctx):
        sslsock.kv_sni = name

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # stalls in it holds up nobody else.
        control = load_json(self.config["control"], {})
        if any(r.get("mode") == "stall_handshake" for r in control.get("rules", [])):
            STOP.wait(120)
            return
        ctx = self.contexts.get(control.get("cert", "good"), self.contexts["good"])
        try:
            tls = ctx.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
            tls.kv_control = control
            tls.settimeout(30)
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            log_line(self.config, "DROPPED\ttls: " + str(e).replace("\t", " ").replace("\n", " "))
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
            if not getattr(tls, "kv_answered", False):
                log_line(self.config, "DROPPED\tno request")
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def shutdown_request(self, request):
        try:
            request.close()
        except OSError:
            pass


def main():
    config = load_json(sys.argv[1], None)
    if config is None:
        sys.exit("cannot read the configuration " + sys.argv[1])
    server = Server(config)
    print("LISTENING %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        STOP.set()


if __name__ == "__main__":
    main()
