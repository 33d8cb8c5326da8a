#!/usr/bin/env python3
"""A stand-in for the telemetry collectors: answers every request 200 and
appends one JSON line per request (method, path, headers, body) to a file.
Prints "port N" once it listens on 127.0.0.1.

    collector.py <requests file>
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        line = json.dumps({"method": self.command, "path": self.path,
                           "agent": self.headers.get("User-Agent", ""), "body": body})
        with open(sys.argv[1], "a", encoding="utf-8") as out:
            out.write(line + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = record
    do_POST = record

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
