#!/usr/bin/python3
"""A client of the obfuscated-SSH handshake for the tests, written apart
from the library: paramiko runs the SSH session over a socket that sends the
obfuscation header first and passes the bytes of each direction through RC4
until that direction's NEWKEYS.

  obfuscated_ssh_client.py PORT USER COMMAND

The account's password comes in KV_SSH_PASSWORD, the obfuscation password
in KV_OBFUSCATION_PASSWORD (may be empty). Runs COMMAND on 127.0.0.1:PORT
and prints its output; exits with its status.
"""

import hashlib
import os
import secrets
import socket
import struct
import sys
import warnings

warnings.simplefilter("ignore")

import paramiko  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms  # noqa: E402


def derive(material):
    h = hashlib.sha1(material).digest()
    for _ in range(6000):
        h = hashlib.sha1(h).digest()
    return h[:16]


class Direction:
    """One direction's RC4 stream and the place where it ends: the byte
    after the end of its first NEWKEYS packet."""

    def __init__(self, key):
        self.rc4 = Cipher(algorithms.ARC4(key), mode=None).encryptor()
        self.on = True
        self.ident_seen = False
        self.pending_line = b""
        self.packet = b""  # bytes of the current packet seen so far (its first 6)
        self.remaining = None

    def step(self, clear_byte):
        """Follows one clear byte; False once the stream has ended."""
        if not self.ident_seen:
            self.pending_line += bytes([clear_byte])
            if clear_byte == 10:
                self.ident_seen = self.pending_line.find(b"SSH-") >= 0
                self.pending_line = b""
            return True
        if self.remaining is None:
            self.packet += bytes([clear_byte])
            if len(self.packet) == 6:
                self.remaining = struct.unpack(">I", self.packet[:4])[0] - 2
                if self.remaining <= 0:
                    return self.end_packet()
            return True
        self.remaining -= 1
        return self.end_packet() if self.remaining == 0 else True

    def end_packet(self):
        ended = self.packet[5] == 21
        self.packet, self.remaining = b"", None
        return not ended

    def run(self, data, clear_after):
        out = bytearray()
        for i, b in enumerate(data):
            if not self.on:
                out += data[i:]
                break
            x = self.rc4.update(bytes([b]))[0]
            out.append(x)
            self.on = self.step(x if clear_after else b)
        return bytes(out)


class ObfuscatedSocket:
    def __init__(self, sock, password):
        self.sock = sock
        seed = secrets.token_bytes(16)
        self.out = Direction(derive(seed + password + b"client_to_server"))
        self.inp = Direction(derive(seed + password + b"server_to_client"))
        pad = secrets.randbelow(8192)
        body = struct.pack(">II", 0x0BF5CA7E, pad) + secrets.token_bytes(pad)
        sock.sendall(seed + self.out.rc4.update(body))

    def send(self, data):
        self.sock.sendall(self.out.run(bytes(data), clear_after=False))
        return len(data)

    def sendall(self, data):
        self.send(data)

    def recv(self, n):
        return self.inp.run(self.sock.recv(n), clear_after=True)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def main():
    port, user, command = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    wrapped = ObfuscatedSocket(sock, os.environ.get("KV_OBFUSCATION_PASSWORD", "").encode("utf-8"))
    transport = paramiko.Transport(wrapped)
    transport.start_client(timeout=20)
    transport.auth_password(user, os.environ["KV_SSH_PASSWORD"])
    channel = transport.open_session()
    channel.exec_command(command)
    output = b""
    while True:
        chunk = channel.recv(65536)
        if not chunk:
            break
        output += chunk
    status = channel.recv_exit_status()
    sys.stdout.write(output.decode("utf-8", "replace"))
    sys.stdout.write("obfuscation ended: out=%s in=%s\n" % (not wrapped.out.on, not wrapped.inp.on))
    transport.close()
    sys.exit(status)


if __name__ == "__main__":
    main()
