#!/usr/bin/env python3
"""An analytics collector stand-in on 127.0.0.1 for end-to-end tests.

    fake_collector.py <state folder>

Writes its port into "collector.port" and appends every request it receives
("METHOD target" and the header lines, then a blank line) to "collected.txt".
Answers 200 with the body "ok".
"""
import http.server
import os
import sys

folder = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(os.path.join(folder, "collected.txt"), "a") as f:
            f.write("%s %s\n%s%s\n\n" % (self.command, self.path, self.headers, body.decode()))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.send_header("Set-Cookie", "collector=1")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = do_POST = record

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(folder, "collector.port.tmp"), "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(os.path.join(folder, "collector.port.tmp"), os.path.join(folder, "collector.port"))
server.serve_forever()
