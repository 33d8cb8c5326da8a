#!/usr/bin/env python3
"""A remote-access relay stand-in on 127.0.0.1 for end-to-end tests.

    fake_relay.py <state folder>

Writes "relay.port" (where the client attaches and registers) and
"browser.port" (where a remote browser stand-in sends its requests) into the
folder. The relay knows only the user names registered with it: an attach under
any other name (the Basic authorization's user) is answered with "no such
user". The first registration fails with 503, later ones are answered 200 and
make the name known; each is recorded in "registrations" as "<status> <name>".
An attach under a known name is answered 200 and the attached connection then
becomes the link: each browser request is carried down it with an
"x-tolvek-rid" header, one at a time, and the client's answer is carried back.
Writes "attached <name>" into "attached" each time a link stands.
"""
import base64
import os
import socket
import sys
import threading
import urllib.parse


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


def header(message, name):
    for line in message[:message.find(b"\r\n\r\n")].split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip()
    return b""


class Relay:
    def __init__(self, folder):
        self.folder = folder
        self.registrations = 0
        self.users = set()
        self.link = None
        self.link_pending = b""
        self.link_lock = threading.Lock()
        self.rid = 0

    def record(self, name, line):
        with open(os.path.join(self.folder, name), "a") as f:
            f.write(line + "\n")

    def register(self, sock, message):
        body = message[message.find(b"\r\n\r\n") + 4:].decode()
        user = urllib.parse.parse_qs(body).get("username", [""])[0]
        self.registrations += 1
        status = 503 if self.registrations == 1 else 200
        if status == 200:
            self.users.add(user)
        self.record("registrations", "%d %s" % (status, user))
        sock.sendall(answer(status, b"OK" if status == 200 else b"Unavailable", b"{}"))

    def serve_client(self, sock):
        message, _ = read_message(sock, b"")
        if message is None:
            sock.close()
            return
        if message.startswith(b"POST /api/register "):
            self.register(sock, message)
            sock.close()
            return
        credentials = base64.b64decode(header(message, b"authorization")[len(b"Basic "):])
        user = credentials.decode().rsplit(":", 1)[0]
        if user not in self.users:
            sock.sendall(answer(400, b"Bad Request", b'{"code":"/api/attach/no_such_user"}'))
            sock.close()
            return
        sock.sendall(answer(200, b"OK"))
        with self.link_lock:
            if self.link is not None:
                self.link.close()
            self.link, self.link_pending = sock, b""
        self.record("attached", "attached " + user)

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
