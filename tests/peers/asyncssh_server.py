#!/usr/bin/python3
"""A small SSH server for the tests, on asyncssh.

Run with /usr/bin/python3 (it has python3-asyncssh). The only argument is a
JSON file written by the C++ fixture (TKvAsyncsshPeer): listen address and
port (0 = any free one), host key files, the algorithm lists, one account,
password and keyboard-interactive authentication, an optional password-change
request, a banner, whether direct-tcpip is allowed and, for a hostile server,
how many bytes to flood each direct-tcpip channel with, ignoring the client's
window, and the host name of the GSS-API key exchanges (their host key sent,
no GSS-API authentication). When it listens it
prints "LISTENING <port>". Sessions run "echo TEXT", "cat" (stdin back to
stdout) or, without a command, the same as cat.
"""

import asyncio
import copy
import json
import logging
import sys

import asyncssh
from asyncssh.constants import MSG_CHANNEL_DATA
from asyncssh.packet import String


class FloodSession(asyncssh.SSHTCPSession):
    """Sends its bytes on the channel at once, past any window."""

    def __init__(self, total):
        self._total = total
        self._chan = None

    def connection_made(self, chan):
        self._chan = chan

    def session_started(self):
        asyncio.get_event_loop().create_task(self._flood())

    async def _flood(self):
        block = b"\x5a" * 16384
        sent = 0
        while sent < self._total and not self._chan.is_closing():
            self._chan.send_packet(MSG_CHANNEL_DATA, String(block))
            sent += len(block)
            await asyncio.sleep(0)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cfg = json.load(f)

    logging.basicConfig(
        level=logging.DEBUG,
        stream=sys.stdout,
        format="%(asctime)s %(levelname)s %(name)s: %(message)s",
    )
    asyncssh.set_debug_level(int(cfg.get("debug_level", 2)))
    log = logging.getLogger("kvpeer")

    state = {"password": cfg["password"], "changed": False}
    kbdint = cfg.get("kbdint")

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            self._conn = conn
            log.info("connection from %s", conn.get_extra_info("peername"))

        def connection_lost(self, exc):
            log.info("connection closed: %s", exc)

        def begin_auth(self, username):
            if cfg.get("banner"):
                self._conn.send_auth_banner(cfg["banner"])
            return True

        def password_auth_supported(self):
            return bool(cfg.get("password_auth", True))

        def validate_password(self, username, password):
            ok = username == cfg["user"] and password == state["password"]
            if ok and cfg.get("password_change") is not None and not state["changed"]:
                log.info("asking %s for a password change", username)
                raise asyncssh.PasswordChangeRequired(cfg["password_change"])
            log.info("password for %s: %s", username, "accepted" if ok else "refused")
            return ok

        def change_password(self, username, old_password, new_password):
            if username != cfg["user"] or old_password != state["password"]:
                log.info("password change for %s refused", username)
                return False
            state["password"] = new_password
            state["changed"] = True
            log.info("password of %s changed", username)
            return True

        def kbdint_auth_supported(self):
            return kbdint is not None

        def get_kbdint_challenge(self, username, lang, submethods):
            prompts = [(p[0], bool(p[1])) for p in kbdint["prompts"]]
            return kbdint.get("name", ""), kbdint.get("instructions", ""), "", prompts

        def validate_kbdint_response(self, username, responses):
            expected = [p[2] for p in kbdint["prompts"]]
            ok = username == cfg["user"] and list(responses) == expected
            log.info("keyboard-interactive for %s: %s", username, "accepted" if ok else "refused")
            return ok

        def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
            allowed = bool(cfg.get("allow_direct_tcpip", True))
            log.info("direct-tcpip to %s:%s %s", dest_host, dest_port, "allowed" if allowed else "refused")
            flood = int(cfg.get("flood_direct_tcpip", 0))
            if allowed and flood:
                return FloodSession(flood)
            return allowed

        def server_requested(self, listen_host, listen_port):
            return True

    async def handle_process(process):
        command = process.command
        if command is not None and command.startswith("echo "):
            process.stdout.write((command[5:] + "\n").encode())
            process.exit(0)
            return
        if command not in (None, "cat"):
            process.stderr.write(b"unknown command\n")
            process.exit(127)
            return
        try:
            while True:
                data = await process.stdin.read(65536)
                if not data:
                    break
                process.stdout.write(data)
                await process.stdout.drain()
        except asyncssh.BreakReceived:
            pass
        process.exit(0)

    def algs(name):
        value = cfg.get(name)
        return value if value else ()

    options = {
        "server_host_keys": cfg["host_keys"],
        "process_factory": handle_process,
        "allow_scp": False,
        "encoding": None,
    }
    if cfg.get("server_version"):
        options["server_version"] = cfg["server_version"]
    if cfg.get("gss_host"):
        options.update(gss_host=cfg["gss_host"], gss_kex=True, gss_auth=False)
    for key in ("kex_algs", "encryption_algs", "mac_algs", "compression_algs"):
        if algs(key):
            options[key] = list(algs(key))
    # The host key algorithms follow from the keys: one key object per
    # algorithm asked for, in that order, each limited to that algorithm.
    wanted = [name.encode() for name in algs("server_host_key_algs")]
    if wanted:
        keypairs = asyncssh.load_keypairs(cfg["host_keys"])
        chosen = []
        for name in wanted:
            for kp in keypairs:
                if name in kp.host_key_algorithms:
                    one = copy.copy(kp)
                    one.host_key_algorithms = (name,)
                    chosen.append(one)
                    break
            else:
                sys.exit("no host key for " + name.decode())
        options["server_host_keys"] = chosen

    async def run():
        server = await asyncssh.create_server(Server, cfg["host"], int(cfg["port"]), **options)
        port = server.sockets[0].getsockname()[1]
        print("LISTENING %d" % port, flush=True)
        await asyncio.Event().wait()

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
