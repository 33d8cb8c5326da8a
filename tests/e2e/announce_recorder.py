#!/usr/bin/env python3
"""A tracker that answers every announce with no peers and appends one thing of
each announce to a file, one a line: its event ("started", "stopped", "none")
or the client's User-Agent. With --hold-stopped it takes the "stopped" announce
and never answers it: a client's stop waits on it until its own time-out.
Prints "port N" once it listens on 127.0.0.1.

    announce_recorder.py <file> event|agent [--hold-stopped]
"""
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NEVER = threading.Event()
RECORD = sys.argv[2]
HOLD_STOPPED = "--hold-stopped" in sys.argv[3:]


class Announce(BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        event = query.get("event", ["none"])[0]
        with open(sys.argv[1], "a", encoding="utf-8") as out:
            out.write((event if RECORD == "event" else self.headers.get("User-Agent", "")) + "\n")
        if HOLD_STOPPED and event == "stopped":
            NEVER.wait()
        body = b"d8:intervali1800e5:peers0:e"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Announce)
print("port", server.server_address[1], flush=True)
server.serve_forever()
