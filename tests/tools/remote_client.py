#!/usr/bin/env python3
"""A remote browser stand-in for tests of remote access, and the executable
example of the wire contract in docs/remote-access.md.

    remote_client.py --port P --user U --password W --hash H [--failing-list]

Talks plain HTTP to a test relay on 127.0.0.1:P that carries each request down
the client's relay link. It logs in with SRP (SHA-1, k = 3, values padded to
160 bytes, the 1024-bit group the client names), checks the client's proof,
and then uses the web API with AES-128 counter-mode bodies: requests count
from the upper half of the counter space (2^127 added), answers from the lower;
the arguments, the token among them, travel only as form fields of the
encrypted body, each request at a higher "X-Qz-Seq" than the last one used.
It checks that a public value of 0, a plaintext body, a replayed sequence and
a badly encoded body are refused, that a wrong password is refused without
keeping the owner from signing in from another session, that a browser
signing in again keeps its GUID, that sixteen new sessions do not push out a
signed-in one, that the torrent list holds torrent H, stops torrent H, and with
--failing-list that a list failing in the client (the relay stand-in marks it
with "fail" in the plain query) is answered with a fixed text. Exit status 0 when every check held; the first
failed check is printed.
"""
import argparse
import hashlib
import http.client
import json
import secrets
import sys
import time
import urllib.parse

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PAD = 160


def H(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def pad(n, size=PAD):
    return n.to_bytes(size, "big")


def num(b):
    return int.from_bytes(b, "big")


def sig_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def ctr_crypt(data, key, sequence, request):
    base = int.from_bytes(bytes(key[16:20]) * 4, "little")
    counter = (base + sequence + ((1 << 127) if request else 0)) % (1 << 128)
    aes = Cipher(algorithms.AES(bytes(key[:16])), modes.ECB()).encryptor()
    out = bytearray()
    for at in range(0, len(data), 16):
        stream = aes.update(counter.to_bytes(16, "little"))
        out += bytes(a ^ b for a, b in zip(data[at:at + 16], stream))
        counter = (counter + 1) % (1 << 128)
    return bytes(out)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Client:
    def __init__(self, port):
        self.port = port

    def request(self, method, target, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request(method, target, body=body, headers=dict(headers or {}, Connection="close"))
        response = conn.getresponse()
        data = response.read()
        result = (response.status, {k.lower(): v for k, v in response.getheaders()}, data)
        conn.close()
        return result

    def login_step(self, target, headers=None):
        # "Too many login attempts": the client's work budget for logins is spent
        # for the moment (or this session sent a wrong proof); wait and ask again.
        deadline = time.monotonic() + 30
        while True:
            status, answer_headers, body = self.request("GET", target, headers)
            if status != 429 or time.monotonic() > deadline:
                return status, answer_headers, body
            time.sleep(0.2)

    def srp_user(self, user, guid=None):
        # A browser sends the cookie it holds; the GUID of a sign-in is kept.
        status, headers, body = self.login_step("/gui/srp/?user=" + urllib.parse.quote(user),
                                                {"Cookie": "GUID=" + guid} if guid else None)
        check(status == 200, "user step answered %d" % status)
        n, g, s = (int(x) for x in json.loads(body))
        check(g == 2, "g is %d" % g)
        cookie = headers.get("set-cookie", "")
        check(cookie.startswith("GUID=") and cookie.endswith("; path=/"), "cookie " + cookie)
        guid = cookie[5:-len("; path=/")]
        check(len(guid) == 16 and all(c.isalnum() or c in "-_" for c in guid), "GUID " + guid)
        return n, g, s, guid

    def login(self, user, password, expect_ok=True, guid=None):
        n, g, s, guid = self.srp_user(user, guid)
        cookie = {"Cookie": "GUID=" + guid}
        a = secrets.randbits(256)
        A = pow(g, a, n)
        status, _, body = self.login_step("/gui/srp/?pub=%d" % A, cookie)
        check(status == 200, "pub answered %d %r" % (status, body))
        B = int(json.loads(body)[0])
        check(0 < B < n, "B out of range")
        u = num(H(pad(A), pad(B)))
        x = num(H(sig_bytes(s), H((user + ":" + password).encode())))
        k = 3
        S = pow((B - k * pow(g, x, n)) % n, a + u * x, n)
        K = H(pad(S))
        M = H(bytes(p ^ q for p, q in zip(H(bytes([g])), H(pad(n)))), H(user.encode()),
              s.to_bytes(10, "big"), pad(A), pad(B), K)
        status, _, body = self.login_step("/gui/srp/?verify=%d" % num(M), cookie)
        if not expect_ok:
            check(status == 400 and body == b"Invalid SRP proof",
                  "wrong password answered %d %r" % (status, body))
            return guid
        check(status == 200, "verify answered %d %r" % (status, body))
        check(int(json.loads(body)[0]) == num(H(pad(A), M, K)), "server proof differs")
        return Session(self, guid, K)


class Session:
    def __init__(self, client, guid, key):
        self.client = client
        self.guid = guid
        self.cookie = {"Cookie": "GUID=" + guid}
        self.key = key
        self.sequence = 0  # the next request counter value

    def decrypt(self, headers, body):
        sequence = int(headers["x-qz-seq"])
        return ctr_crypt(bytes.fromhex(body.decode()), self.key, sequence, False), sequence

    def get(self, target):
        status, headers, body = self.client.request("GET", target, self.cookie)
        return status, headers, body

    def post(self, fields, sequence=None, target="/gui/"):
        boundary = "b" + secrets.token_hex(8)
        parts = b"".join(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                         % (boundary.encode(), k.encode(), v.encode()) for k, v in fields)
        plain = parts + b"--%s--\r\n" % boundary.encode()
        if sequence is None:
            sequence = self.sequence
        self.sequence = max(self.sequence, sequence + (len(plain) + 15) // 16)
        headers = dict(self.cookie)
        headers["Content-Type"] = "multipart/form-data; boundary=" + boundary
        headers["X-Qz-Seq"] = str(sequence)
        body = ctr_crypt(plain, self.key, sequence, True).hex()
        return self.client.request("POST", target, headers, body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--hash", required=True)
    # Only a relay stand-in that makes the list fail (the C++ test's) answers it.
    parser.add_argument("--failing-list", action="store_true")
    args = parser.parse_args()
    client = Client(args.port)

    # Refusals before login.
    _, _, _, guid = client.srp_user(args.user)
    status, _, body = client.request("GET", "/gui/srp/?pub=0", {"Cookie": "GUID=" + guid})
    check(status == 400 and body == b"Invalid user public key", "pub=0: %d %r" % (status, body))
    status, _, body = client.request("GET", "/gui/token.html", {"Cookie": "GUID=" + guid})
    check(status == 404 and body == b"User session not found", "no login: %d %r" % (status, body))
    # A wrong password slows down only the session that sent it: the owner signs
    # in from another one at once.
    client.login(args.user, args.password + "x", expect_ok=False)
    session = client.login(args.user, args.password)
    # Signing in again from the same browser keeps its GUID.
    guid = session.guid
    session = client.login(args.user, args.password, guid=guid)
    check(session.guid == guid, "a known browser got the GUID " + session.guid)

    # Sessions opened by anyone who reaches the relay push out no signed-in one.
    for _ in range(16):
        _, _, _, guid = client.srp_user(args.user)
        status, _, body = client.login_step("/gui/srp/?pub=2", {"Cookie": "GUID=" + guid})
        check(status == 200, "a new session answered %d %r" % (status, body))

    status, headers, body = session.get("/gui/token.html")
    check(status == 200, "token page %d" % status)
    page, sequence = session.decrypt(headers, body)
    check(sequence == 0, "first answer at %d" % sequence)
    token = page.decode().split("none;'>")[1].split("<")[0]
    check(len(token) == 64, "token " + token)

    status, _, body = session.client.request("POST", "/gui/", session.cookie, b"list=1")
    check(status == 400, "plaintext body answered %d %r" % (status, body))

    status, headers, body = session.post([("token", token), ("list", "1")])
    check(status == 200, "list answered %d %r" % (status, body))
    answer, sequence = session.decrypt(headers, body)
    check(sequence > 0, "second answer at sequence %d" % sequence)
    result = json.loads(answer)
    check(result.get("build") == 10202, "build %r" % result.get("build"))
    hashes = [t[0].lower() for t in result.get("torrents", [])]
    check(args.hash.lower() in hashes, "torrent missing from %r" % hashes)

    status, _, body = session.post([("token", token), ("list", "1")], sequence=0)
    check(status == 400, "replayed sequence answered %d %r" % (status, body))

    status, _, body = session.post([("token", "0" * 64), ("list", "1")])
    check(status == 403, "wrong token answered %d" % status)

    headers = dict(session.cookie, **{"X-Qz-Seq": str(session.sequence),
                                       "Content-Type": "multipart/form-data; boundary=x"})
    status, _, body = client.request("POST", "/gui/", headers, "abc")
    check(status == 400 and body == b"Invalid encoding in request body",
          "odd hex answered %d %r" % (status, body))

    # The plain query is the relay's to rewrite: it carries no arguments.
    status, headers, body = client.request(
        "POST", "/gui/?action=remove&hash=" + args.hash,
        dict(session.cookie, **{"X-Qz-Seq": str(session.sequence),
                                "Content-Type": "multipart/form-data; boundary=z"}),
        ctr_crypt(b"--z\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" +
                  token.encode() + b"\r\n--z--\r\n", session.key, session.sequence, True).hex())
    session.sequence += 10
    check(status == 200, "query-only action answered %d" % status)

    status, headers, body = session.post([("token", token), ("action", "stop"),
                                          ("hash", args.hash)])
    check(status == 200, "stop answered %d %r" % (status, body))

    if args.failing_list:
        # The relay stand-in makes the list fail when the plain query says "fail":
        # the answer is a fixed text, whatever the failure said.
        status, headers, body = session.post([("token", token), ("list", "1")],
                                             target="/gui/?fail")
        check(status == 500, "failing list answered %d %r" % (status, body))
        answer, _ = session.decrypt(headers, body)
        check(answer == b'{ "message": "Internal error" }', "failing list said %r" % answer)
    print("remote client: all checks passed")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("remote client check failed: %s" % failure, file=sys.stderr)
        sys.exit(1)
