#!/usr/bin/python3
"""The server side of the obfuscated-SSH handshake, as a relay in front of a
real SSH server, for the tests.

Run with /usr/bin/python3. The only argument is a JSON file written by the
C++ fixture (TKvObfuscationRelayPeer):

  host, port        where to listen (port 0: any free one)
  target_port       the SSH server on 127.0.0.1 behind the relay
  password          the obfuscation password ("" for none)
  ident_bytewise    send the server's identification line one byte per
                    TCP segment
  coalesce_first    send the server's identification line and its first
                    packet in one segment (a server that sends no packet
                    before the client's line gets its line sent alone after
                    3 seconds)

For each connection it reads the client's header (seed, then the magic, the
padding length and the padding through RC4), closes the connection when the
header is wrong, and otherwise connects to the server and passes every byte
through: the client's bytes are de-obfuscated until the client's NEWKEYS has
passed, the server's are obfuscated until the server's NEWKEYS has passed.
When it listens it prints "LISTENING <port>".
"""

import hashlib
import socket
import struct
import threading
import time
import warnings

warnings.simplefilter("ignore")

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms  # noqa: E402

from kvpeer_serve import log, serve_forever  # noqa: E402

MAGIC = 0x0BF5CA7E
MAX_PADDING = 8192
NEWKEYS = 21


def stream_key(seed, password, direction):
    digest = hashlib.sha1(seed + password + direction).digest()
    for _ in range(6000):
        digest = hashlib.sha1(digest).digest()
    return digest[:16]


def rc4(key):
    return Cipher(algorithms.ARC4(key), mode=None).encryptor()


class Follower:
    """Where one direction's clear bytes stand: lines until the
    identification line, then SSH-2 packets until NEWKEYS has ended."""

    def __init__(self):
        self.in_lines = True
        self.line = bytearray()
        self.head = bytearray()  # length and the first two bytes of a packet
        self.left = 0
        self.packets = 0
        self.finished = False

    def room(self, n):
        if self.finished:
            return n
        if self.in_lines:
            return 1
        if len(self.head) < 6:
            return min(n, 6 - len(self.head))
        return min(n, self.left)

    def feed(self, clear):
        for b in clear:
            if self.in_lines:
                self.line.append(b)
                if b == 0x0A:
                    if b"SSH-" in self.line:
                        self.in_lines = False
                    self.line = bytearray()
                continue
            if len(self.head) < 6:
                self.head.append(b)
                if len(self.head) == 6:
                    self.left = 4 + struct.unpack(">I", bytes(self.head[:4]))[0] - 6
                    if self.left <= 0:
                        self.packet_end()
                continue
            self.left -= 1
            if self.left == 0:
                self.packet_end()

    def packet_end(self):
        self.packets += 1
        if len(self.head) > 5 and self.head[5] == NEWKEYS:
            self.finished = True
        self.head = bytearray()


def transform(data, cipher, follower):
    """Runs data through cipher up to the follower's end; returns the result
    and whether the end was reached in it. Clear bytes are fed to the
    follower (decrypting: after the cipher, encrypting: before)."""
    out = bytearray()
    i = 0
    while i < len(data) and not follower.finished:
        n = follower.room(len(data) - i)
        piece = data[i:i + n]
        if cipher["decrypt"]:
            clear = cipher["rc4"].update(piece)
            follower.feed(clear)
            out += clear
        else:
            follower.feed(piece)
            out += cipher["rc4"].update(piece)
        i += n
    out += data[i:]
    return bytes(out), follower.finished


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


class Relay:
    def __init__(self, cfg, client, number):
        self.cfg, self.client, self.number = cfg, client, number
        self.server = None

    def read_header(self):
        password = self.cfg.get("password", "").encode("utf-8")
        seed = recv_exact(self.client, 16)
        if seed is None:
            return None
        c2s = {"rc4": rc4(stream_key(seed, password, b"client_to_server")), "decrypt": True}
        s2c = {"rc4": rc4(stream_key(seed, password, b"server_to_client")), "decrypt": False}
        fields = recv_exact(self.client, 8)
        if fields is None:
            return None
        magic, pad = struct.unpack(">II", c2s["rc4"].update(fields))
        if magic != MAGIC or pad >= MAX_PADDING:
            log("HEADER FAILED", self.number, "magic=%08x" % magic, "padding=%d" % pad)
            return None
        if pad and recv_exact(self.client, pad) is None:
            return None
        c2s["rc4"].update(bytes(pad))  # the padding moved the stream on
        log("HEADER OK", self.number, "padding=%d" % pad)
        return c2s, s2c

    def run(self):
        try:
            streams = self.read_header()
            if streams is None:
                return
            c2s, s2c = streams
            self.server = socket.create_connection(("127.0.0.1", int(self.cfg["target_port"])), timeout=10)
            self.server.settimeout(None)
            self.client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            t = threading.Thread(target=self.server_to_client, args=(s2c,), daemon=True)
            t.start()
            self.client_to_server(c2s)
            t.join()
        finally:
            for s in (self.client, self.server):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass
            log("CLOSED", self.number)

    def client_to_server(self, c2s):
        follower = Follower()
        while True:
            try:
                data = self.client.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            if not follower.finished:
                data, ended = transform(data, c2s, follower)
                if ended:
                    log("CLIENT NEWKEYS", self.number)
            try:
                self.server.sendall(data)
            except OSError:
                break
        try:
            self.server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def server_to_client(self, s2c):
        follower = Follower()
        bytewise = self.cfg.get("ident_bytewise")
        held = b"" if self.cfg.get("coalesce_first") else None
        while True:
            try:
                data = self.server.recv(65536)
            except socket.timeout:
                # A server that waits for the client's line before its first
                # packet: the line goes alone.
                log("NOT COALESCED", self.number)
                self.server.settimeout(None)
                self.client.sendall(held)
                held = None
                continue
            except OSError:
                data = b""
            if not data:
                break
            try:
                if follower.finished:
                    self.client.sendall(data)
                    continue
                if bytewise and follower.in_lines:
                    # One segment per byte of the lines, the rest at once.
                    i = 0
                    while i < len(data) and follower.in_lines:
                        out, _ = transform(data[i:i + 1], s2c, follower)
                        self.client.sendall(out)
                        time.sleep(0.004)
                        i += 1
                    data = data[i:]
                    if not data:
                        continue
                out, ended = transform(data, s2c, follower)
                if ended:
                    log("SERVER NEWKEYS", self.number)
                if held is not None:
                    # Until the line and a whole packet behind it are in.
                    held += out
                    if follower.packets == 0 and not follower.finished:
                        self.server.settimeout(3)
                        continue
                    self.server.settimeout(None)
                    log("COALESCED", self.number, len(held))
                    out, held = held, None
                self.client.sendall(out)
            except OSError:
                break
        try:
            self.client.shutdown(socket.SHUT_WR)
        except OSError:
            pass


if __name__ == "__main__":
    serve_forever(lambda cfg, sock, number: Relay(cfg, sock, number).run())
