"""A mail server for the service's tests: aiosmtpd on loopback, which writes each message it
takes to a folder as JSON. With --cert and --key it offers STARTTLS; with --user and
--password-file it also requires a login, over TLS only. Prints "ready" once it listens."""

import argparse
import json
import os
import signal
import ssl
import threading
import time
import uuid
from email import message_from_bytes, policy

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Keep:
    def __init__(self, folder):
        self.folder = folder

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        message = message_from_bytes(raw, policy=policy.default)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "headers": [[k, str(v)] for k, v in message.items()],
            # The text as written, with its line ends as the sender had them.
            "body": message.get_content().replace("\r\n", "\n"),
            "tls": session.ssl is not None,
            "authenticated": bool(session.authenticated),
            "raw": raw.decode("utf-8", "replace"),
        }
        # Named in the order taken.
        name = os.path.join(self.folder, f"{time.time_ns():020d}-{uuid.uuid4().hex}.json")
        with open(name + ".part", "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.rename(name + ".part", name)
        return "250 OK"


def login_checker(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and auth_data.login.decode() == user
            and auth_data.password.decode() == password
        )
        return AuthResult(success=ok, handled=False)

    return check


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--folder", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password-file")
    a = p.parse_args()

    options = {}
    if a.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)
        options.update(tls_context=context, require_starttls=True)
    if a.user:
        with open(a.password_file, encoding="utf-8") as f:
            password = f.read().strip()
        options.update(
            authenticator=login_checker(a.user, password),
            auth_required=True,
            auth_require_tls=True,
        )
    controller = Controller(Keep(a.folder), hostname="127.0.0.1", port=a.port, **options)
    controller.start()
    print("ready", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
