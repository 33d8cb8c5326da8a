#!/usr/bin/env python3
"""A remote-access relay stand-in on 127.0.0.1 for end-to-end tests.

    fake_relay.py <state folder>

Writes "relay.port" (where the client attaches and registers) and
"browser.port" (where a remote browser stand-in sends its requests) into the
folder. Registration is answered 200. The first attach is answered with
"no such user", later ones with 200, and the attached connection then becomes
the link: each browser request is carried down it with an "x-tolvek-rid"
header, one at a time, and the client's answer is carried back. Writes
"attached" into the folder each time a link stands.
"""
import os
import socket
import sys
import threading


def read_message(sock, pending):
    while True:
        head_end = pending.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in pending[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            end = head_end + 4 + length
            if len(pending) >= end:
                return pending[:end], pending[end:]
        data = sock.recv(65536)
        if not data:
            return None, pending
        pending += data


def answer(status, reason, body=b""):
    return b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n%s" % (status, reason, len(body), body)


class Relay:
    def __init__(self, folder):
        self.folder = folder
        self.attaches = 0
        self.link = None
        self.link_pending = b""
        self.link_lock = threading.Lock()
        self.rid = 0

    def serve_client(self, sock):
        message, _ = read_message(sock, b"")
        if message is None:
            sock.close()
            return
        if message.startswith(b"POST /api/register "):
            sock.sendall(answer(200, b"OK", b"{}"))
            sock.close()
            return
        self.attaches += 1
        if self.attaches == 1:
            sock.sendall(answer(400, b"Bad Request", b'{"code":"/api/attach/no_such_user"}'))
            sock.close()
            return
        sock.sendall(answer(200, b"OK"))
        with self.link_lock:
            if self.link is not None:
                self.link.close()
            self.link, self.link_pending = sock, b""
        with open(os.path.join(self.folder, "attached"), "a") as f:
            f.write("attached\n")

    def serve_browser(self, sock):
        pending = b""
        while True:
            message, pending = read_message(sock, pending)
            if message is None:
                break
            with self.link_lock:
                self.rid += 1
                line_end = message.find(b"\r\n") + 2
                relayed = message[:line_end] + b"x-tolvek-rid: %d\r\n" % self.rid + message[line_end:]
                reply = None
                if self.link is not None:
                    self.link.sendall(relayed)
                    reply, self.link_pending = read_message(self.link, self.link_pending)
            if reply is None:
                break
            sock.sendall(reply)
        sock.close()


def listen(handler):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def loop():
        while True:
            sock, _ = server.accept()
            threading.Thread(target=handler, args=(sock,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def main():
    folder = sys.argv[1]
    relay = Relay(folder)
    relay_port = listen(relay.serve_client)
    browser_port = listen(relay.serve_browser)
    for name, port in (("relay.port", relay_port), ("browser.port", browser_port)):
        with open(os.path.join(folder, name + ".tmp"), "w") as f:
            f.write("%d\n" % port)
        os.rename(os.path.join(folder, name + ".tmp"), os.path.join(folder, name))
    threading.Event().wait()


if __name__ == "__main__":
    main()
