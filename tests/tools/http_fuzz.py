#!/usr/bin/env python3
"""Random and mutated HTTP requests against the real program, with a liveness ping.

Starts build/<flavour>/app/pelmo in a temporary data folder (its own HOME, APPDATA,
XDG_RUNTIME_DIR, no outside addresses, engine on 127.0.0.1:0, ephemeral web ports, a browser
that only records the URL), redeems the launch code from the opened URL at the token
page, then for --seconds sends from --threads threads: web API calls of every action
(hashes of torrents it added and removed, random arguments, setsetting with random
names and values), add-file uploads of valid and mutated .torrent files, /download
with random files and ranges, /store/ PUT/GET/DELETE, malformed request lines and
headers, HEAD/OPTIONS/CONNECT, huge headers and slow or cut-off sends. A share of the
requests is mutated (byte flips, truncation, duplication). --slow clients trickle
headers and the bodies of refused requests the whole time. A ping (a list call) goes
out every second; every answer's latency is recorded.

At the end the program must still be alive, must stop on SIGTERM with status 0
(leak check included) and its standard error must hold no sanitizer report.

Run (the sanitizer build; ten minutes, thirty slow clients):
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  python3 tests/tools/http_fuzz.py build/asan --seconds 600 --threads 8 --slow 30

Exit status 0 when everything held; the summary line gives requests sent, answers by
status, ping latency (max, median) and the longest time without a ping answer.
--keep keeps the temporary folder (program log, stderr) for inspection.
"""

import argparse
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ACTIONS = [
    "start", "forcestart", "stop", "pause", "unpause", "queueup", "queuedown", "queuetop",
    "queuebottom", "recheck", "remove", "setprio", "removedata", "removetorrent",
    "removedatatorrent", "opentorrent-folder", "discard-torrent", "getsettings", "setsetting",
    "list-dirs", "getprops", "getfiles", "getpeers", "magnet-link", "add-url", "commit-torrent",
    "create-torrent", "add-file", "getversion", "getdeviceid", "notify", "check_registration",
    "verify-path", "foldercontents", "available_drives", "folder-size", "rss-update",
]
# Control actions sent in bursts on one hash: removal followed at once by the others.
CONTROL = ["start", "forcestart", "stop", "pause", "unpause", "recheck", "queueup", "queuedown",
           "queuetop", "queuebottom", "setprio", "getfiles", "getprops", "getpeers"]
REMOVALS = ["remove", "removedata", "removetorrent", "removedatatorrent", "discard-torrent"]

# Settings the fuzzer never changes: they would move the server, reach outside loopback or
# put files outside the temporary folder, which ends the run without finding anything.
NEVER_SET = re.compile(
    r"port|interface|proxy|bootstrap|dht|upnp|natpmp|lsd|i2p|announce_ip|^dir_|save_path|"
    r"webui\.enable|enable_listen|outgoing|peer_fingerprint|user_agent|handshake_client")
KNOWN_SETTINGS = [
    "webui.cookie", "language", "gui.show_add_torrent_dialog", "gui.default_del_action",
    "torrents_start_stopped", "start_paused", "max_ul_rate", "max_dl_rate", "conns_globally",
    "max_active_downloads", "max_active_seeds", "max_active_torrent", "seeds_prioritized",
    "cache.override_size", "cache.write", "cache.read", "announce_to_all_trackers",
    "announce_to_all_tiers", "webui.dravis_enable", "webui.enable_guest", "wallet.enable",
    "add_torrent_new_tab", "qz.transp_disposition", "mw_webui_cookie",
]


def rand_text(n=None):
    n = random.randint(0, 40) if n is None else n
    alphabet = "abcXYZ019 .-_/%&=+?#;:\"'<>\\\r\n\t\x00\xff"
    return "".join(random.choice(alphabet) for _ in range(n))


def rand_bytes(n):
    return bytes(random.getrandbits(8) for _ in range(n))


def quote(text):
    return urllib.parse.quote(text, safe="")


def rand_value():
    return random.choice([
        str(random.randint(-5, 5)), str(random.randint(-2**31, 2**31)),
        str(random.choice([2**31, 2**32, 2**40, 2**40 + 1, 2**63, 2**64, -2**63 - 1])),
        "9" * random.randint(20, 400), "true", "false", "", "%ff", "%ff%fe%80", "%c0%af",
        "%00", "a%0d%0ab", "x" * random.randint(1000, 70000), rand_text(),
        quote(rand_text()), "1e9", "0x10", " 12 ", "+-1", "-0",
    ])


def mutate(data):
    if not data:
        return data
    data = bytearray(data)
    for _ in range(random.randint(1, 3)):
        kind = random.randrange(4)
        at = random.randrange(len(data))
        if kind == 0:
            for _ in range(random.randint(1, 8)):
                data[random.randrange(len(data))] ^= 1 << random.randrange(8)
        elif kind == 1:
            del data[at:]
            if not data:
                return bytes(data)
        elif kind == 2:
            end = min(len(data), at + random.randint(1, 200))
            data[at:at] = data[at:end] * random.randint(1, 20)
        else:
            data[at:at] = rand_bytes(random.randint(1, 16))
    return bytes(data)


def bencode(x):
    if isinstance(x, int):
        return b"i%de" % x
    if isinstance(x, str):
        x = x.encode()
    if isinstance(x, bytes):
        return b"%d:%s" % (len(x), x)
    if isinstance(x, list):
        return b"l" + b"".join(bencode(v) for v in x) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(x[k]) for k in sorted(x)) + b"e"


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = 0
        self.by_status = {}
        self.pings = []
        self.ping_failures = 0
        self.last_ping_answer = time.monotonic()
        self.longest_gap = 0.0

    def count(self, status):
        with self.lock:
            self.sent += 1
            self.by_status[status] = self.by_status.get(status, 0) + 1


class Target:
    def __init__(self, port, localauth, cookie, token):
        self.port = port
        self.localauth = localauth
        self.cookie = cookie
        self.token = token
        self.hashes = []
        self.removed = []
        self.lock = threading.Lock()
        self.settings = list(KNOWN_SETTINGS)

    def creds(self):
        return "token=%s&localauth=%s" % (self.token, self.localauth)

    def some_hash(self):
        with self.lock:
            pool = self.hashes + self.removed
            if pool and random.random() < 0.85:
                return random.choice(pool)
        return random.choice([rand_bytes(20).hex(), "", "zz" * 20, rand_bytes(32).hex(),
                              rand_text(40)])


def exchange(port, data, timeout=15.0, pace=None, limit=1 << 20):
    """Sends the bytes (in slow pieces with pace), reads the answer; its status or a label."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if pace:
            for i in range(0, len(data), pace[0]):
                sock.sendall(data[i:i + pace[0]])
                time.sleep(pace[1])
        else:
            sock.sendall(data)
        answer = b""
        while len(answer) < limit:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
            if len(answer) > 64 and b"\r\n\r\n" in answer and random.random() < 0.2:
                break  # leave early now and then
        m = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
        return (int(m.group(1)) if m else ("closed" if not answer else "garbled")), answer
    except socket.timeout:
        return "timeout", b""
    except (ConnectionResetError, BrokenPipeError):
        return "reset", b""
    finally:
        sock.close()


def request(method, target, headers=(), body=b"", host="127.0.0.1", version="HTTP/1.1"):
    lines = ["%s %s %s" % (method, target, version), "Host: %s" % host]
    lines += list(headers)
    if body or method in ("POST", "PUT"):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Fuzzer:
    def __init__(self, t, torrents, stats, deadline):
        self.t = t
        self.torrents = torrents
        self.stats = stats
        self.deadline = deadline

    def auth_headers(self):
        return ["Cookie: %s" % self.t.cookie]

    def api(self, query, method="GET", body=b"", headers=()):
        return request(method, "/gui/?%s&%s" % (query, self.t.creds()),
                       self.auth_headers() + list(headers), body)

    def action_query(self, action):
        parts = ["action=%s" % action]
        for _ in range(random.choice([0, 1, 1, 2, 5, 40])):
            parts.append("hash=%s" % self.t.some_hash())
        if action == "setsetting":
            for _ in range(random.randint(1, 4)):
                name = random.choice(self.t.settings) if random.random() < 0.8 else rand_text(8)
                parts.append("s=%s&v=%s" % (quote(name) if random.random() < 0.9 else name,
                                            rand_value()))
        if action == "setprio":
            parts.append("p=%s" % random.choice(["0", "1", "4", "7", "-1", "300", rand_value()]))
            for _ in range(random.randint(0, 3)):
                parts.append("f=%s" % random.choice(["0", "1", "-1", "99999", rand_value()]))
        if action == "add-url":
            h = rand_bytes(20).hex()
            parts.append("s=%s" % quote(random.choice([
                "magnet:?xt=urn:btih:%s&dn=%s" % (h, rand_text()),
                "magnet:?xt=urn:btih:%s" % rand_text(40), "http://127.0.0.1:9/x.torrent",
                rand_text(), "magnet:?dn=a%0d%0aforged"])))
        if action == "notify":
            for name in ["l", "ti", "m", "c", "th", "ca", "ln"]:
                if random.random() < 0.85:
                    parts.append("%s=%s" % (name, random.choice(["i", "w", "e", "7", "-1", "15",
                                                                 rand_value(), rand_text(300)])))
        if action in ("verify-path", "foldercontents", "folder-size"):
            # Only the temporary folder: a walk of the whole disk would only take time.
            parts.append("path=%s&folders=%s&files=%s" % (
                quote(self.t.folder + random.choice(["", "/" + rand_text().replace("..", "")])),
                rand_value(), rand_value()))
        if action == "create-torrent" and random.random() < 0.7:
            # Only the temporary folder's own files: a random path could hash the disk.
            parts.append("torrent=%s&files=%s&start=%d&t=%s" % (
                quote(os.path.join(self.t.folder, "made-%08x.torrent" % random.getrandbits(32))),
                quote(os.path.join(self.t.folder, "c%d.bin" % random.randrange(4))),
                random.randrange(2),
                quote(random.choice(["", "http://127.0.0.1:9/announce", rand_text()]))))
        for _ in range(random.choice([0, 0, 1, 3])):
            parts.append("%s=%s" % (random.choice(["path", "name", "cid", "download_dir", "sid",
                                                   "file", "t", "v", "s", "list", "p", "f",
                                                   rand_text(5)]), rand_value()))
        random.shuffle(parts[1:])
        return "&".join(parts)

    def multipart(self, data, name="torrent_file"):
        boundary = "----b%08x" % random.getrandbits(32)
        body = ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                "Content-Type: application/x-bittorrent\r\n\r\n" % (
                    boundary, name, random.choice(["a.torrent", rand_text(12)]))).encode(
                        "latin-1", "replace") + data + ("\r\n--%s--\r\n" % boundary).encode()
        return body, ["Content-Type: multipart/form-data; boundary=%s" % boundary]

    def build(self):
        """One request: (bytes, pace or None)."""
        r = random.random()
        t = self.t
        if r < 0.30:
            action = random.choice(ACTIONS)
            if action == "add-file":
                return self.add_file(), None
            return self.api(self.action_query(action)), None
        if r < 0.40:
            return self.api(random.choice(["list=1", "list=1&cid=%s" % rand_value(),
                                           "action=getsettings", "list=1&getmsg=1"])), None
        if r < 0.50:
            return self.add_file(), None
        if r < 0.60:
            h = t.some_hash()
            headers = self.auth_headers()
            if random.random() < 0.7:
                a = random.randint(-10, 3000000)
                b = random.choice(["", str(a + random.randint(-5, 100000)), rand_value()])
                headers.append("Range: %s" % random.choice(
                    ["bytes=%d-%s" % (a, b), "bytes=-%d" % a, "bytes=%s" % rand_text(10),
                     "bytes=0-1,5-9", "items=0-1"]))
            path = random.choice(["/download", "/proxy", "/DOWNLOAD", "/download/x"])
            q = "sid=%s&file=%s&%s" % (h, random.choice(["0", "1", "-1", "99", rand_value()]),
                                       t.creds() if random.random() < 0.9 else "")
            if random.random() < 0.3:
                q += "&disposition=%s&service=%s" % (rand_value(), rand_value())
            return request(random.choice(["GET", "GET", "HEAD", "POST"]), path + "?" + q,
                           headers), None
        if r < 0.68:
            key = random.choice(["e2e/color", "a", "x/" + quote(rand_text(6)), "", "../../etc",
                                 "%2e%2e/x", "k" * random.randint(100, 5000)])
            method = random.choice(["PUT", "GET", "DELETE", "POST", "PATCH", "OPTIONS"])
            body = random.choice([b"", b"teal", rand_bytes(random.randint(0, 4096)),
                                  b"x" * random.randint(0, 300000)]) if method in (
                                      "PUT", "POST") else b""
            return request(method, "/store/%s?%s" % (key, t.creds()), self.auth_headers(),
                           body), None
        if r < 0.74:
            return request("GET", random.choice([
                "/gui/token.html?localauth=%s" % t.localauth, "/gui/token.html",
                "/gui/index.html", "/gui/", "/", "/gui/../../etc/passwd", "/gui/%2e%2e/x",
                "/gui/token.html?localauth=%s" % rand_text(10)]), self.auth_headers()), None
        if r < 0.84:
            return self.odd_request(), None
        if r < 0.90:
            data = self.api(self.action_query(random.choice(ACTIONS)))
            return data, (random.randint(1, 50), random.uniform(0.0, 0.3))
        if r < 0.95:
            return self.remove_then_control(), None
        return rand_bytes(random.randint(0, 2000)), None

    def add_file(self):
        data = random.choice(self.torrents)
        if random.random() < 0.3:
            data = mutate(data)
        body, headers = self.multipart(data)
        q = "action=add-file&" + self.t.creds()
        if random.random() < 0.3:
            q += "&path=%s&subpath=%s&download_dir=%s" % (rand_value(), rand_value(),
                                                          random.choice(["0", "1", "-1"]))
        return request("POST", "/gui/?" + q, self.auth_headers() + headers, body)

    def remove_then_control(self):
        # Pipelined on one connection, which the server answers once: the rest of the
        # sequence goes out on the connections of the next requests of this thread.
        h = self.t.some_hash()
        self.pending = [self.api("action=%s&hash=%s" % (random.choice(CONTROL), h))
                        for _ in range(random.randint(1, 4))]
        return self.api("action=%s&hash=%s" % (random.choice(REMOVALS), h))

    def odd_request(self):
        t = self.t
        q = "/gui/?list=1&" + t.creds()
        choices = [
            lambda: b"GET / HTTP/1.1 extra token\r\nHost: 127.0.0.1\r\n\r\n",
            lambda: b"GET\r\n\r\n",
            lambda: b"GET " + rand_bytes(30) + b" HTTP/1.1\r\n\r\n",
            lambda: request("GET", "http://evil.example/gui/"),
            lambda: request("GET", "http://127.0.0.1:%d%s" % (t.port, q), self.auth_headers()),
            lambda: request("OPTIONS", "*"),
            lambda: request("CONNECT", "127.0.0.1:%d" % t.port),
            lambda: request("HEAD", q, self.auth_headers()),
            lambda: request("OPTIONS", q, ["Origin: https://pelmora.example",
                                           "Access-Control-Request-Private-Network: true"]),
            lambda: request("GET", q, self.auth_headers(), host="evil.example"),
            lambda: request("GET", q, self.auth_headers() + ["X-Big: " + "a" * random.randint(
                1000, 200000)]),
            lambda: request("GET", q, self.auth_headers() + ["X-%d: v" % i for i in range(
                random.randint(50, 300))]),
            lambda: request("POST", q, ["Transfer-Encoding: chunked"]) + b"ffffffff\r\nab",
            lambda: request("POST", q, ["Content-Length: -1"]),
            lambda: request("POST", q, ["Content-Length: 99999999999999999999"]),
            lambda: request("GET", q, self.auth_headers(), version="HTTP/9.9"),
            lambda: request("GET", q, self.auth_headers(), version="HTTP/1.0"),
            lambda: request(rand_text(5).replace(" ", ""), q),
            lambda: request("GET", q, ["Authorization: Basic %s" % rand_text(30)]),
            lambda: request("GET", q, ["Upgrade: websocket", "Connection: Upgrade",
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                       "Sec-WebSocket-Version: 13"] + self.auth_headers()),
            lambda: request("GET", "/" + "a" * random.randint(1000, 100000)),
            lambda: b"GET / HTTP/1.1\nHost: 127.0.0.1\n\n",
            lambda: b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X: y\r\n" * 2000,
        ]
        data = random.choice(choices)()
        return mutate(data) if random.random() < 0.3 else data

    def note_hashes(self, answer):
        body = answer.split(b"\r\n\r\n", 1)[-1]
        try:
            reply = json.loads(body)
        except ValueError:
            return
        if not isinstance(reply, dict):
            return
        rows = reply.get("torrents", []) + reply.get("torrentp", []) + reply.get(
            "torrentpd", [])
        found = [r[0] for r in rows if isinstance(r, list) and r and isinstance(r[0], str)]
        gone = [h for h in reply.get("torrentm", []) if isinstance(h, str)]
        if "settings" in reply:
            names = [s[0] for s in reply["settings"] if isinstance(s, list) and s]
            with self.t.lock:
                self.t.settings = [n for n in set(names + KNOWN_SETTINGS)
                                   if isinstance(n, str) and not NEVER_SET.search(n)]
        if found or gone:
            with self.t.lock:
                self.t.hashes = sorted(set(self.t.hashes + found) - set(gone))[-200:]
                self.t.removed = sorted(set(self.t.removed + gone))[-200:]

    def run(self):
        self.pending = []
        while time.monotonic() < self.deadline:
            if self.pending:
                data, pace = self.pending.pop(0), None
            else:
                data, pace = self.build()
                if random.random() < 0.15:
                    data = mutate(data)
            try:
                status, answer = exchange(self.t.port, data, pace=pace)
            except OSError as e:
                status, answer = type(e).__name__, b""
            self.stats.count(status)
            if status == 200 and random.random() < 0.5:
                self.note_hashes(answer)


def slow_client(t, stats, deadline, index):
    """Trickles headers, or the body of a request the server refuses, a byte a second."""
    while time.monotonic() < deadline:
        try:
            sock = socket.create_connection(("127.0.0.1", t.port), timeout=30)
        except OSError:
            time.sleep(0.5)
            continue
        try:
            if index % 2 == 0:
                data = request("GET", "/gui/?list=1", ["X-Slow: " + "a" * 200])
            else:
                # No token: refused at once, while the announced body never ends.
                data = (b"POST /gui/?action=add-file HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"Content-Type: application/x-bittorrent\r\n"
                        b"Content-Length: 100000000\r\n\r\n") + b"d" * 5000
                sock.sendall(data[:-5000])
                data = data[-5000:]
            for b in data:
                if time.monotonic() >= deadline:
                    break
                sock.sendall(bytes([b]))
                time.sleep(1.0)
        except OSError:
            pass
        finally:
            sock.close()
        stats.count("slow")


def pinger(t, stats, deadline):
    q = request("GET", "/gui/?list=1&%s" % t.creds(), ["Cookie: %s" % t.cookie])
    while time.monotonic() < deadline:
        began = time.monotonic()
        try:
            status, _ = exchange(t.port, q, timeout=30)
        except OSError:
            status = "refused"
        took = time.monotonic() - began
        with stats.lock:
            if status == 200:
                stats.pings.append(took)
                now = time.monotonic()
                stats.longest_gap = max(stats.longest_gap, now - stats.last_ping_answer)
                stats.last_ping_answer = now
            else:
                stats.ping_failures += 1
        time.sleep(max(0.0, 1.0 - took))


def make_torrents(build, folder, count):
    tool = os.path.join(build, "tests", "make_torrent")
    out = []
    # The tool starts slowly under the sanitizers: eight at a time.
    for first in range(0, count, 8):
        made = []
        for i in range(first, min(count, first + 8)):
            content = os.path.join(folder, "c%d.bin" % i)
            with open(content, "wb") as f:
                f.write(os.urandom(random.randint(1, 200000)))
            torrent = os.path.join(folder, "t%d.torrent" % i)
            made.append((torrent, subprocess.Popen([tool, content, torrent, "", "16384"],
                                                   stdout=subprocess.DEVNULL)))
        for torrent, tool_run in made:
            if tool_run.wait() != 0:
                raise SystemExit("make_torrent failed")
            with open(torrent, "rb") as f:
                out.append(f.read())
    # Hand-made ones too: several files, odd names, a name with CR/LF.
    for name in ["multi", "a\r\nforged line", "..", "x/../../y"]:
        files = [{"length": random.randint(0, 50000), "path": [rand_text(5) or "f"]}
                 for _ in range(random.randint(1, 4))]
        total = sum(f["length"] for f in files)
        pieces = b"".join(hashlib.sha1(os.urandom(8)).digest()
                          for _ in range(max(1, (total + 16383) // 16384)))
        out.append(bencode({"info": {"name": name, "piece length": 16384, "pieces": pieces,
                                     "files": files}}))
    return out


def launch(build, folder):
    env = dict(os.environ)
    home = os.path.join(folder, "home")
    appdata = os.path.join(folder, "appdata")
    run = os.path.join(folder, "run")
    data = os.path.join(appdata, "Pelmora")
    os.makedirs(home)
    os.makedirs(data)
    os.makedirs(run, mode=0o700)
    endpoints = os.path.join(folder, "endpoints.json")
    # Every outside address empty: nothing is looked up or reached beyond 127.0.0.1.
    with open(endpoints, "w") as f:
        json.dump(dict.fromkeys(["dht_router_maker", "dht_router_sibling", "profile_service",
                                 "webui_remote_site", "webui_product_site", "nubel_collector",
                                 "analytics_collector", "legacy_check"], ""), f)
    opened = os.path.join(folder, "opened.txt")
    opener = os.path.join(folder, "opener.sh")
    # The web UI comes as a private page that leads on to its address: the
    # stand-in browser records where it leads.
    with open(opener, "w") as f:
        f.write("#!/bin/sh\n"
                "case \"$1\" in\n"
                "file://*) sed -n 's/.*<a href=\"\\([^\"]*\\)\".*/\\1/p' \"${1#file://}\" |"
                " sed 's/&amp;/\\&/g' ;;\n"
                "*) printf '%%s\\n' \"$1\" ;;\n"
                "esac >>'%s'\n" % opened)
    os.chmod(opener, 0o755)
    with open(os.path.join(data, "settings.dat"), "wb") as f:
        f.write(bencode({"settings": {"listen_interfaces": "127.0.0.1:0"}}))
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), APPDATA=appdata,
               XDG_RUNTIME_DIR=run, PELMO_ENDPOINTS=endpoints, PELMO_OPENER=opener,
               PELMO_HTTP_BASE_PORT="0")
    env.pop("XDG_DATA_HOME", None)
    env.pop("XDG_DOWNLOAD_DIR", None)
    err = open(os.path.join(folder, "pelmo.err"), "wb")
    proc = subprocess.Popen([os.path.join(build, "app", "pelmo"), "/LOGLEVEL", "debug"],
                            cwd=folder, env=env, stdout=err, stderr=err)
    deadline = time.monotonic() + 90
    while not os.path.exists(opened) or not open(opened).read().strip():
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("pelmo did not open its web UI (see %s)" % err.name)
        time.sleep(0.2)
    url = open(opened).read().split()[-1]
    m = re.match(r"http://127\.0\.0\.1:(\d+)/gui/index\.html\?.*localauth=([A-Za-z0-9%._~-]+)$",
                 url)
    if not m:
        raise SystemExit("unexpected web UI URL: %s" % url)
    port, localauth = int(m.group(1)), m.group(2)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/gui/token.html?localauth=%s" % localauth)
    reply = conn.getresponse()
    page = reply.read().decode("utf-8", "replace")
    cookie = (reply.getheader("Set-Cookie") or "").split(";")[0]
    token = re.search(r"<div id='token'[^>]*>([^<]*)<", page)
    if reply.status != 200 or not cookie or not token:
        raise SystemExit("the launch code did not open the token page (%d)" % reply.status)
    target = Target(port, localauth, cookie, token.group(1))
    target.folder = folder
    return proc, target


def sanitizer_report(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    m = re.search(r"(ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                  r"WARNING: ThreadSanitizer)", text)
    return text[m.start():m.start() + 6000] if m else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="build folder holding app/pelmo and tests/make_torrent")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--slow", type=int, default=30, help="slow clients")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--max-ping", type=float, default=None,
                        help="fail when a ping took longer (seconds)")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    random.seed(seed)
    build = os.path.abspath(args.build)
    folder = tempfile.mkdtemp(prefix="pelmo-fuzz.")
    proc = None
    ok = False
    try:
        torrents = make_torrents(build, folder, 24)
        proc, target = launch(build, folder)
        print("seed %d, port %d, folder %s" % (seed, target.port, folder), flush=True)
        stats = Stats()
        began = time.monotonic()
        deadline = began + args.seconds
        threads = [threading.Thread(target=pinger, args=(target, stats, deadline))]
        threads += [threading.Thread(target=slow_client, args=(target, stats, deadline, i))
                    for i in range(args.slow)]
        threads += [threading.Thread(target=Fuzzer(target, torrents, stats, deadline).run)
                    for _ in range(args.threads)]
        for th in threads:
            th.daemon = True
            th.start()
        while time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.5)
        for th in threads:
            th.join(timeout=40)
        duration = time.monotonic() - began
        alive = proc.poll() is None
        rc = None
        if alive:
            proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = "no exit within 120 s of SIGTERM"
        else:
            rc = proc.returncode
        report = sanitizer_report(os.path.join(folder, "pelmo.err"))
        pings = stats.pings or [0.0]
        by_status = ", ".join("%s:%d" % (k, v) for k, v in
                              sorted(stats.by_status.items(), key=lambda kv: str(kv[0])))
        print("requests %d in %.0f s; answers %s" % (stats.sent, duration, by_status))
        print("pings %d answered, %d failed; latency max %.3f s, median %.3f s; longest gap "
              "between answers %.2f s" % (len(stats.pings), stats.ping_failures, max(pings),
                                          statistics.median(pings), stats.longest_gap))
        print("program %s; exit status after SIGTERM: %s" % (
            "alive at the end" if alive else "DIED during the run", rc))
        if report:
            print("SANITIZER REPORT:\n" + report)
        ok = alive and rc == 0 and not report and stats.ping_failures == 0
        if args.max_ping is not None and max(pings) > args.max_ping:
            print("a ping took %.3f s, more than %.3f s" % (max(pings), args.max_ping))
            ok = False
        print("PASS" if ok else "FAIL", flush=True)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        if args.keep or not ok:
            print("kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
