"""What the Python test peers share: one log line per event, and the loop
that reads the JSON configuration, listens, prints "LISTENING <port>" and
serves each connection on a thread of its own."""

import json
import socket
import sys
import threading

_LOCK = threading.Lock()


def log(*parts):
    with _LOCK:
        print(" ".join(str(p) for p in parts), flush=True)


def serve_forever(serve):
    """serve(cfg, sock, number) runs one connection (numbered from 1)."""
    with open(sys.argv[1], encoding="utf-8") as f:
        cfg = json.load(f)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((cfg.get("host", "127.0.0.1"), int(cfg.get("port", 0))))
    listener.listen(16)
    log("LISTENING", listener.getsockname()[1])
    number = 0
    while True:
        sock, _ = listener.accept()
        number += 1
        log("CONNECTION", number)
        threading.Thread(target=serve, args=(cfg, sock, number), daemon=True).start()
