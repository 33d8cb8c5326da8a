#!/usr/bin/env python3
"""A tracker that answers every announce with no peers, but the "stopped" one,
which it takes and never answers: a client's stop waits on it until its own
time-out. Appends each announce's event ("started", "stopped", "none") to a
file, one a line. Prints "port N" once it listens on 127.0.0.1.

    stop_holding_tracker.py <events file>
"""
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NEVER = threading.Event()


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        event = query.get("event", ["none"])[0]
        with open(sys.argv[1], "a", encoding="utf-8") as out:
            out.write(event + "\n")
        if event == "stopped":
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


server = Server(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
