#!/usr/bin/env python3
"""A real SMTP server on loopback for the mail tests and the mail benchmark.

aiosmtpd behind the switches below. Every accepted mail is parsed with Python's own e-mail
package and written to the mail folder as one JSON file (written aside, then renamed), so the
tests read what a standard MIME reader makes of our messages.

It prints "CA <pem file>" (TLS modes), "TOKENURL <url>" (with --token-endpoint) and then
"PORT <n>" on stdout, and runs until its standard input closes or it is killed.
"""

import argparse
import asyncio
import base64
import email
import email.header
import email.policy
import hashlib
import hmac
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
import urllib.parse

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def make_certificate(folder):
    cert = os.path.join(folder, "server.pem")
    key = os.path.join(folder, "server.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class State:
    def __init__(self, args):
        self.user = args.user
        self.password = args.password
        # Tokens stay valid once issued, so one server can serve tests in any order.
        self.tokens = {args.token} if args.token else set()
        self.refreshes = {args.refresh_token} if args.refresh_token else set()
        self.maildir = args.maildir
        self.count = 0
        self.lock = threading.Lock()

    def next_name(self):
        with self.lock:
            self.count += 1
            return "%06d" % self.count


def describe(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    out = {
        "headers": {k.lower(): str(v) for k, v in msg.items()},
        "rawHeaders": [k for k in msg.keys()],
        "contentType": msg.get_content_type(),
        "parts": [],
        "attachments": [],
    }
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment":
            out["attachments"].append({
                "name": part.get_filename(),
                "contentType": part.get_content_type(),
                "data": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
            })
        else:
            out["parts"].append({"contentType": part.get_content_type(),
                                 "text": part.get_content()})
    return out


class Handler:
    def __init__(self, state):
        self.state = state

    async def handle_DATA(self, server, session, envelope):
        record = {
            "mailFrom": envelope.mail_from,
            "rcptTos": envelope.rcpt_tos,
            "login": (session.auth_data.login.decode()
                      if isinstance(session.auth_data, LoginPassword) else None),
            "raw": envelope.original_content.decode("utf-8", "replace"),
            "message": describe(envelope.original_content),
        }
        name = self.state.next_name()
        if self.state.maildir:
            tmp = os.path.join(self.state.maildir, "." + name + ".tmp")
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(record, f)
            os.rename(tmp, os.path.join(self.state.maildir, name + ".json"))
        return "250 OK"

    # XOAUTH2: "user=" U ^A "auth=Bearer " T ^A ^A, in Base64.
    async def auth_XOAUTH2(self, server, args):
        if len(args) == 1:
            blob = await server.challenge_auth("")
            if not isinstance(blob, bytes):
                return AuthResult(success=False)  # the server has answered already
        else:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except Exception:
                return AuthResult(success=False, handled=False)
        fields = dict(p.split("=", 1) for p in blob.decode("utf-8", "replace").split("\x01") if "=" in p)
        auth = fields.get("auth", "")
        ok = (fields.get("user") == self.state.user and auth.startswith("Bearer ")
              and auth[len("Bearer "):] in self.state.tokens)
        return AuthResult(success=ok, handled=False,
                          auth_data=LoginPassword(fields.get("user", "").encode(), b""))

    async def auth_CRAM__MD5(self, server, args):
        challenge = "<%s@localhost>" % secrets.token_hex(8)
        blob = await server.challenge_auth(challenge)
        if not isinstance(blob, bytes):
            return AuthResult(success=False)  # the server has answered already
        if b" " not in blob:
            return AuthResult(success=False, handled=False)
        user, digest = blob.rsplit(b" ", 1)
        want = hmac.new(self.state.password.encode(), challenge.encode(), hashlib.md5).hexdigest()
        ok = user.decode() == self.state.user and hmac.compare_digest(digest.decode(), want)
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user, b""))


def token_endpoint(state):
    class TokenHandler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            form = urllib.parse.parse_qs(self.rfile.read(length).decode())
            grant = form.get("grant_type", [""])[0]
            ok = (grant == "refresh_token" and form.get("refresh_token", [""])[0] in state.refreshes) or \
                 (grant == "authorization_code" and form.get("code", [""])[0] == "good-code")
            if not ok:
                body = json.dumps({"error": "invalid_grant"}).encode()
                self.send_response(400)
            else:
                token = "fresh-" + secrets.token_hex(8)
                refresh = "refresh-" + secrets.token_hex(8)
                with state.lock:
                    state.tokens.add(token)
                    state.refreshes.add(refresh)
                body = json.dumps({"access_token": token, "refresh_token": refresh,
                                   "token_type": "Bearer", "expires_in": 3600}).encode()
                self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TokenHandler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d/token" % httpd.server_address[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["plain", "starttls", "smtps"], default="plain")
    p.add_argument("--maildir")
    p.add_argument("--certdir")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--token")
    p.add_argument("--refresh-token")
    p.add_argument("--token-endpoint", action="store_true")
    p.add_argument("--require-auth", action="store_true")
    args = p.parse_args()
    state = State(args)

    tls = None
    if args.mode != "plain":
        cert, key = make_certificate(args.certdir)
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(cert, key)
        print("CA " + cert, flush=True)
    if args.token_endpoint:
        print("TOKENURL " + token_endpoint(state), flush=True)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    handler = Handler(state)

    def factory():
        return SMTP(handler,
                    hostname="localhost",
                    tls_context=tls if args.mode == "starttls" else None,
                    require_starttls=args.mode == "starttls",
                    authenticator=authenticator if args.user else None,
                    auth_required=args.require_auth,
                    auth_require_tls=args.mode == "starttls")

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0, ssl=tls if args.mode == "smtps" else None))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    # Ends when the test closes our standard input (or goes away).
    def stdin_closed():
        loop.remove_reader(sys.stdin.fileno())
        loop.stop()

    def on_stdin():
        if not os.read(sys.stdin.fileno(), 4096):
            stdin_closed()

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
