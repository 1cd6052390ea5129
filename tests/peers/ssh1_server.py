#!/usr/bin/python3
"""A scripted SSH-1.5 server for the tests, on python3-cryptography.

Run with /usr/bin/python3. The only argument is a JSON file written by the
C++ fixture (TKvSSH1ScriptedPeer):

  host, port              where to listen (port 0: any free one)
  host_key, server_key    SSH-1 private key files (puttygen -t rsa1)
  ciphers                 cipher numbers offered (1 IDEA, 2 DES, 3 3DES,
                          5 RC4 (offered, never spoken), 6 Blowfish)
  auths                   methods offered: rhosts, rsa, password, rhosts_rsa
  user, password          the account
  no_auth                 answer the user message with SUCCESS
  rhosts_user             the client user name rhosts accepts ("" none)
  authorized_keys         SSH-1 key files whose public keys RSA accepts
  client_host_keys        SSH-1 key files whose public keys rhosts-RSA accepts
  compression, pty        accept those requests

It decrypts the session key with its own two keys, checks every packet's
checksum, speaks the authentication methods, a shell (after an optional
terminal request) that echoes its input ("exit N" ends it with status N,
"err TEXT" answers on standard error, the end of its input ends it with
status 0), a command (one line of that shell, then its status) and port
forwarding to real TCP ports. As SSH-1.5 servers do, it passes over
IGNORE and DEBUG messages wherever they come, ends on DISCONNECT wherever
it comes, and answers FAILURE to a request it does not serve before the
shell or command starts. When it listens it prints "LISTENING <port>"; it
logs what it sees, one line per event, for the tests to read.
"""

import ctypes
import ctypes.util
import hashlib
import os
import socket
import struct
import threading
import warnings
import zlib

warnings.simplefilter("ignore")

from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

from kvpeer_serve import log, serve_forever  # noqa: E402


# ---------------- messages ----------------

MSG_DISCONNECT, SMSG_PUBLIC_KEY, CMSG_SESSION_KEY, CMSG_USER = 1, 2, 3, 4
CMSG_AUTH_RHOSTS, CMSG_AUTH_RSA, SMSG_AUTH_RSA_CHALLENGE, CMSG_AUTH_RSA_RESPONSE = 5, 6, 7, 8
CMSG_AUTH_PASSWORD, CMSG_REQUEST_PTY, CMSG_WINDOW_SIZE, CMSG_EXEC_SHELL, CMSG_EXEC_CMD = 9, 10, 11, 12, 13
SMSG_SUCCESS, SMSG_FAILURE, CMSG_STDIN_DATA, SMSG_STDOUT_DATA, SMSG_STDERR_DATA = 14, 15, 16, 17, 18
CMSG_EOF, SMSG_EXITSTATUS = 19, 20
MSG_CHANNEL_OPEN_CONFIRMATION, MSG_CHANNEL_OPEN_FAILURE, MSG_CHANNEL_DATA = 21, 22, 23
MSG_CHANNEL_CLOSE, MSG_CHANNEL_CLOSE_CONFIRMATION, MSG_PORT_OPEN = 24, 25, 29
MSG_IGNORE, CMSG_EXIT_CONFIRMATION, CMSG_AUTH_RHOSTS_RSA, MSG_DEBUG = 32, 33, 35, 36
CMSG_REQUEST_COMPRESSION = 37

AUTH_BITS = {"rhosts": 1, "rsa": 2, "password": 3, "rhosts_rsa": 4}


def crc32_ssh1(data):
    # zlib's CRC starts from all ones and inverts; this one does neither.
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def to_int(b):
    return int.from_bytes(b, "big")


def to_bytes(v, length=None):
    if length is None:
        length = max(1, (v.bit_length() + 7) // 8)
    return v.to_bytes(length, "big")


def mpint(v):
    return struct.pack(">H", v.bit_length()) + (to_bytes(v) if v else b"")


def sstring(b):
    return struct.pack(">I", len(b)) + b


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if n > len(self.data) - self.pos:
            raise ValueError("short message")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def byte(self):
        return self.take(1)[0]

    def string(self):
        return self.take(self.u32())

    def mpint(self):
        bits = struct.unpack(">H", self.take(2))[0]
        return to_int(self.take((bits + 7) // 8))

    def rest(self):
        return self.take(len(self.data) - self.pos)


# ---------------- keys ----------------

def load_ssh1_key(path):
    """An unencrypted SSH-1 private key file: (private key, n, e)."""
    with open(path, "rb") as f:
        data = f.read()
    magic = b"SSH PRIVATE KEY FILE FORMAT 1.1\n\0"
    if not data.startswith(magic):
        raise ValueError(path + ": not an SSH-1 key file")
    r = Reader(data[len(magic):])
    if r.byte() != 0:
        raise ValueError(path + ": encrypted")
    r.u32()
    r.u32()
    n, e = r.mpint(), r.mpint()
    r.string()
    check = r.take(4)
    if check[0:2] != check[2:4]:
        raise ValueError(path + ": bad check bytes")
    d = r.mpint()
    p, q = rsa.rsa_recover_prime_factors(n, e, d)
    numbers = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q), rsa.rsa_crt_iqmp(p, q),
                                    rsa.RSAPublicNumbers(e, n))
    return numbers.private_key(), n, e


def public_of(path):
    _, n, e = load_ssh1_key(path)
    return n, e


def rsa_decrypt(key, value):
    size = (key.key_size + 7) // 8
    return key.decrypt(to_bytes(value, size), padding.PKCS1v15())


def rsa_encrypt(n, e, data):
    return to_int(rsa.RSAPublicNumbers(e, n).public_key().encrypt(data, padding.PKCS1v15()))


# ---------------- ciphers ----------------

class Gcrypt:
    lib = None

    @classmethod
    def load(cls):
        if cls.lib is None:
            name = ctypes.util.find_library("gcrypt")
            lib = ctypes.CDLL(name) if name else None
            if lib is not None:
                lib.gcry_check_version.restype = ctypes.c_char_p
                lib.gcry_check_version(None)
            cls.lib = lib or False
        return cls.lib or None


class IdeaCfb:
    """IDEA in CFB mode through libgcrypt (OpenSSL has no IDEA here)."""

    def __init__(self, key, encrypt):
        lib = Gcrypt.load()
        if lib is None:
            raise ValueError("no libgcrypt")
        self.lib, self.encrypt = lib, encrypt
        self.handle = ctypes.c_void_p()
        if lib.gcry_cipher_open(ctypes.byref(self.handle), 1, 2, 0) != 0:  # IDEA, CFB
            raise ValueError("no IDEA")
        lib.gcry_cipher_setkey(self.handle, key, ctypes.c_size_t(16))
        lib.gcry_cipher_setiv(self.handle, bytes(8), ctypes.c_size_t(8))

    def update(self, data):
        buf = ctypes.create_string_buffer(bytes(data), len(data))
        fn = self.lib.gcry_cipher_encrypt if self.encrypt else self.lib.gcry_cipher_decrypt
        fn(self.handle, buf, ctypes.c_size_t(len(data)), None, ctypes.c_size_t(0))
        return buf.raw[:len(data)]


def cbc(algorithm, key, encrypt):
    c = Cipher(algorithm(key), modes.CBC(bytes(8)))
    return c.encryptor() if encrypt else c.decryptor()


def swap_words(data):
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


class Chain:
    def __init__(self, *layers, swap=False):
        self.layers, self.swap = layers, swap

    def update(self, data):
        if self.swap:
            data = swap_words(data)
        for layer in self.layers:
            data = layer.update(data)
        return swap_words(data) if self.swap else data


def make_cipher(number, key, encrypt):
    des = algorithms.TripleDES  # an 8-byte key makes it single DES
    if number == 3:
        k1, k2, k3 = key[0:8], key[8:16], key[16:24]
        if encrypt:
            return Chain(cbc(des, k1, True), cbc(des, k2, False), cbc(des, k3, True))
        return Chain(cbc(des, k3, False), cbc(des, k2, True), cbc(des, k1, False))
    if number == 2:
        return Chain(cbc(des, key[0:8], encrypt))
    if number == 6:
        return Chain(cbc(algorithms.Blowfish, key[0:32], encrypt), swap=True)
    if number == 1:
        return IdeaCfb(key[0:16], encrypt)
    raise ValueError("cipher %d not spoken" % number)


# ---------------- the connection ----------------

class Closed(Exception):
    pass


class Connection:
    def __init__(self, cfg, sock, number):
        self.cfg, self.sock, self.number = cfg, sock, number
        self.send_lock = threading.Lock()
        self.encrypt = self.decrypt = None
        self.deflate = self.inflate = None
        self.session_id = b""
        self.channels = {}
        self.next_channel = 100
        self.shell = False
        self.exited = False
        self.packets_received = 0

    # -- framing --
    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise Closed()
            out += chunk
        return out

    def read_packet(self):
        """The next message that is not IGNORE or DEBUG: either side may
        send those at any time (a client hides its password's length
        among IGNOREs). DISCONNECT ends the connection wherever it comes."""
        while True:
            t, data = self.read_any_packet()
            if t in (MSG_IGNORE, MSG_DEBUG):
                log("IGNORED", self.number, t)
                continue
            if t == MSG_DISCONNECT:
                log("DISCONNECT", self.number, Reader(data).string().decode("utf-8", "replace"))
                raise Closed()
            return t, data

    def read_any_packet(self):
        length = struct.unpack(">I", self.recv_exact(4))[0]
        pad = 8 - length % 8
        if length < 5 or length + pad > 263168:
            raise ValueError("bad packet length %d" % length)
        body = self.recv_exact(length + pad)
        if self.decrypt:
            body = self.decrypt.update(body)
        if crc32_ssh1(body[:-4]) != struct.unpack(">I", body[-4:])[0]:
            raise ValueError("bad checksum")
        payload = body[pad:-4]
        if self.inflate:
            payload = self.inflate.decompress(payload)
        self.packets_received += 1
        log("RECV", self.number, "type=%d" % payload[0], "len=%d" % length, "pad=%s" % body[:pad].hex(),
            "encrypted=%d" % (1 if self.decrypt else 0))
        return payload[0], payload[1:]

    def send(self, type_, data=b""):
        payload = bytes([type_]) + data
        with self.send_lock:
            if self.deflate:
                payload = self.deflate.compress(payload) + self.deflate.flush(zlib.Z_PARTIAL_FLUSH)
            length = len(payload) + 4
            pad = 8 - length % 8
            padding_bytes = os.urandom(pad) if self.encrypt else bytes(pad)
            body = padding_bytes + payload
            body += struct.pack(">I", crc32_ssh1(body))
            if self.encrypt:
                body = self.encrypt.update(body)
            self.sock.sendall(struct.pack(">I", length) + body)

    # -- the exchange --
    def run(self):
        cfg = self.cfg
        self.sock.sendall(b"SSH-1.5-KvScripted_1.0\n")
        line = b""
        while not line.endswith(b"\n"):
            b = self.sock.recv(1)
            if not b:
                raise Closed()
            line += b
            if len(line) > 255:
                raise ValueError("no identification line")
        log("CLIENT_VERSION", self.number, line.strip().decode("latin-1"))

        host_key, host_n, host_e = load_ssh1_key(cfg["host_key"])
        server_key, server_n, server_e = load_ssh1_key(cfg["server_key"])
        cookie = os.urandom(8)
        cipher_mask = sum(1 << c for c in cfg["ciphers"])
        auth_mask = sum(1 << AUTH_BITS[a] for a in cfg["auths"])
        self.send(SMSG_PUBLIC_KEY, cookie + struct.pack(">I", server_key.key_size) + mpint(server_e) + mpint(server_n)
                  + struct.pack(">I", host_key.key_size) + mpint(host_e) + mpint(host_n)
                  + struct.pack(">III", 2, cipher_mask, auth_mask))
        self.session_id = hashlib.md5(to_bytes(host_n) + to_bytes(server_n) + cookie).digest()

        t, data = self.read_packet()
        if t != CMSG_SESSION_KEY:
            raise ValueError("expected the session key, got %d" % t)
        r = Reader(data)
        cipher = r.byte()
        if r.take(8) != cookie:
            raise ValueError("cookie changed")
        value = r.mpint()
        self.client_flags = r.u32()
        # The larger key was applied last.
        outer, inner = (host_key, server_key) if host_n > server_n else (server_key, host_key)
        key = to_int(rsa_decrypt(inner, to_int(rsa_decrypt(outer, value))))
        key = to_bytes(key, 32)
        key = bytes(a ^ b for a, b in zip(key[:16], self.session_id)) + key[16:]
        if cipher not in cfg["ciphers"]:
            raise ValueError("cipher %d was not offered" % cipher)
        log("CIPHER", self.number, cipher, "flags=%d" % self.client_flags)
        self.encrypt = make_cipher(cipher, key, True)
        self.decrypt = make_cipher(cipher, key, False)
        self.send(SMSG_SUCCESS)

        t, data = self.read_packet()
        if t != CMSG_USER:
            raise ValueError("expected the user, got %d" % t)
        user = Reader(data).string().decode("utf-8", "replace")
        log("USER", self.number, user)
        if cfg.get("no_auth"):
            self.send(SMSG_SUCCESS)
        else:
            self.send(SMSG_FAILURE)
            self.authenticate(user)
        log("AUTHENTICATED", self.number)
        self.session()

    def challenge(self, n, e, method):
        secret = os.urandom(32)
        self.send(SMSG_AUTH_RSA_CHALLENGE, mpint(rsa_encrypt(n, e, secret)))
        t, data = self.read_packet()
        if t != CMSG_AUTH_RSA_RESPONSE:
            raise ValueError("expected the RSA response, got %d" % t)
        ok = Reader(data).take(16) == hashlib.md5(secret + self.session_id).digest()
        log("AUTH", self.number, method, "ok" if ok else "refused")
        return ok

    def authenticate(self, user):
        cfg = self.cfg
        allowed = set(cfg["auths"])
        authorized = [public_of(p) for p in cfg.get("authorized_keys", [])]
        host_keys = [public_of(p) for p in cfg.get("client_host_keys", [])]
        while True:
            t, data = self.read_packet()
            r = Reader(data)
            ok = False
            if t == CMSG_AUTH_PASSWORD and "password" in allowed:
                ok = user == cfg["user"] and r.string().decode("utf-8", "replace") == cfg["password"]
                log("AUTH", self.number, "password", "ok" if ok else "refused")
            elif t == CMSG_AUTH_RHOSTS and "rhosts" in allowed:
                client_user = r.string().decode()
                ok = bool(cfg.get("rhosts_user")) and client_user == cfg["rhosts_user"]
                log("AUTH", self.number, "rhosts", "ok" if ok else "refused")
            elif t == CMSG_AUTH_RSA and "rsa" in allowed:
                n = r.mpint()
                key = next((k for k in authorized if k[0] == n), None)
                if key is None:
                    log("AUTH", self.number, "rsa", "unknown key")
                else:
                    ok = self.challenge(key[0], key[1], "rsa")
            elif t == CMSG_AUTH_RHOSTS_RSA and "rhosts_rsa" in allowed:
                client_user = r.string().decode()
                bits, e, n = r.u32(), r.mpint(), r.mpint()
                if bits != n.bit_length():
                    raise ValueError("host key bits %d for a %d-bit modulus" % (bits, n.bit_length()))
                if (n, e) in host_keys and client_user == cfg.get("rhosts_user"):
                    ok = self.challenge(n, e, "rhosts_rsa")
                else:
                    log("AUTH", self.number, "rhosts_rsa", "unknown key")
            else:
                log("AUTH", self.number, "unexpected", t)
            self.send(SMSG_SUCCESS if ok else SMSG_FAILURE)
            if ok:
                return

    def session(self):
        cfg = self.cfg
        while True:
            t, data = self.read_packet()
            r = Reader(data)
            if t == CMSG_REQUEST_COMPRESSION:
                level = r.u32()
                if cfg.get("compression"):
                    self.send(SMSG_SUCCESS)
                    with self.send_lock:
                        self.deflate = zlib.compressobj(level)
                    self.inflate = zlib.decompressobj()
                    log("COMPRESSION", self.number, level)
                else:
                    self.send(SMSG_FAILURE)
            elif t == CMSG_REQUEST_PTY:
                term = r.string().decode()
                rows, cols, width, height = r.u32(), r.u32(), r.u32(), r.u32()
                modes = r.rest()
                log("PTY", self.number, term, rows, cols, width, height, "modes=%d" % len(modes),
                    "parsed=%s" % ("yes" if self.modes_parse(modes) else "no"))
                self.send(SMSG_SUCCESS if cfg.get("pty", True) else SMSG_FAILURE)
            elif t == CMSG_WINDOW_SIZE:
                log("WINDOW_SIZE", self.number, *[r.u32() for _ in range(4)])
            elif t == CMSG_EXEC_SHELL:
                self.shell = True
                log("SHELL", self.number)
            elif t == CMSG_EXEC_CMD:
                command = r.string()
                self.shell = True
                log("COMMAND", self.number, command.decode("latin-1"))
                self.stdin(command)
                self.exit(0)
            elif t == CMSG_STDIN_DATA:
                self.stdin(r.string())
            elif t == CMSG_EOF:
                log("EOF", self.number)
                # The shell's input has ended: so has the shell.
                if self.shell:
                    self.exit(0)
            elif t == CMSG_EXIT_CONFIRMATION:
                log("EXIT_CONFIRMATION", self.number)
                return
            elif t == MSG_PORT_OPEN:
                self.port_open(r)
            elif t in (MSG_CHANNEL_DATA, MSG_CHANNEL_CLOSE, MSG_CHANNEL_CLOSE_CONFIRMATION):
                self.channel_message(t, r)
            elif not self.shell:
                # A request this server does not serve (X11 or agent
                # forwarding, a remote port, ...): refused, the session goes on.
                log("REFUSED", self.number, t)
                self.send(SMSG_FAILURE)
            else:
                log("UNEXPECTED", self.number, t)
                self.send(MSG_DISCONNECT, sstring(b"unexpected message"))
                return

    @staticmethod
    def modes_parse(modes):
        i = 0
        while i < len(modes):
            op = modes[i]
            i += 1
            if op == 0:
                return i == len(modes)
            if op < 128:
                i += 1
            elif op < 160 or op in (192, 193):
                i += 4
            else:
                return False
        return False

    def exit(self, status):
        if not self.exited:
            self.exited = True
            log("EXIT", self.number, status)
            self.send(SMSG_EXITSTATUS, struct.pack(">I", status))

    def stdin(self, data):
        log("STDIN", self.number, len(data))
        if self.exited:
            return
        text = data.decode("latin-1")
        if text.startswith("exit "):
            self.exit(int(text[5:].strip()))
        elif text.startswith("err "):
            self.send(SMSG_STDERR_DATA, sstring(data[4:]))
        else:
            self.send(SMSG_STDOUT_DATA, sstring(data))

    # -- port channels --
    def port_open(self, r):
        client_channel = r.u32()
        host = r.string().decode()
        port = r.u32()
        if self.client_flags & 2:
            r.string()
        try:
            tcp = socket.create_connection((host, port), timeout=5)
            tcp.settimeout(None)
        except OSError as e:
            log("PORT_OPEN", self.number, host, port, "refused", e)
            self.send(MSG_CHANNEL_OPEN_FAILURE, struct.pack(">I", client_channel))
            return
        ours = self.next_channel
        self.next_channel += 1
        ch = {"client": client_channel, "tcp": tcp, "close_sent": False, "close_received": False,
              "confirmed": False}
        self.channels[ours] = ch
        self.send(MSG_CHANNEL_OPEN_CONFIRMATION, struct.pack(">II", client_channel, ours))
        log("PORT_OPEN", self.number, host, port, "channel", ours, "for", client_channel)
        threading.Thread(target=self.pump, args=(ours, ch), daemon=True).start()

    def pump(self, ours, ch):
        while True:
            try:
                data = ch["tcp"].recv(16384)
            except OSError:
                data = b""
            if not data:
                break
            with self.send_lock:
                closing = ch["close_sent"]
            if closing:
                break
            self.send(MSG_CHANNEL_DATA, struct.pack(">I", ch["client"]) + sstring(data))
        self.close_channel(ours, ch, "destination ended")

    def close_channel(self, ours, ch, why):
        with self.send_lock:
            if ch["close_sent"]:
                return
            ch["close_sent"] = True
        log("CLOSE_SENT", self.number, ours, why)
        self.send(MSG_CHANNEL_CLOSE, struct.pack(">I", ch["client"]))

    def channel_message(self, t, r):
        ours = r.u32()
        ch = self.channels.get(ours)
        if ch is None:
            log("UNKNOWN_CHANNEL", self.number, t, ours)
            return
        if t == MSG_CHANNEL_DATA:
            data = r.string()
            log("CHANNEL_DATA", self.number, ours, len(data))
            try:
                ch["tcp"].sendall(data)
            except OSError:
                pass
        elif t == MSG_CHANNEL_CLOSE:
            log("CLOSE_RECEIVED", self.number, ours)
            ch["close_received"] = True
            # Confirmation, then the own close (unless sent), then the
            # destination hears of it: always in this order.
            self.send(MSG_CHANNEL_CLOSE_CONFIRMATION, struct.pack(">I", ch["client"]))
            self.close_channel(ours, ch, "client closed")
            try:
                ch["tcp"].shutdown(socket.SHUT_WR)
            except OSError:
                pass
        else:
            log("CLOSE_CONFIRMED", self.number, ours)
            ch["confirmed"] = True
        if ch["close_received"] and ch["confirmed"]:
            log("CHANNEL_DONE", self.number, ours)
            try:
                ch["tcp"].close()
            except OSError:
                pass
            del self.channels[ours]


def serve(cfg, sock, number):
    conn = Connection(cfg, sock, number)
    try:
        conn.run()
    except Closed:
        log("CLOSED", number)
    except Exception as e:  # a failure of the client under test
        log("ERROR", number, type(e).__name__, e)
    finally:
        for ch in list(conn.channels.values()):
            try:
                ch["tcp"].close()
            except OSError:
                pass
        try:
            sock.close()
        except OSError:
            pass
        log("END", number)


if __name__ == "__main__":
    serve_forever(serve)
