#!/usr/bin/python3
"""An SMTP server for tests, on Debian's aiosmtpd.

Listens on 127.0.0.1:PORT, offers STARTTLS with --cert/--key (none without
them), accepts AUTH LOGIN and PLAIN for the one account --user/--password
(also without TLS, so that tests see a client that logs in unprotected),
refuses the recipients named by --refuse, answers the end of data only
after --stall-data seconds, and writes every step as one JSON
line to --events, the first once it listens. Ends on SIGTERM.
"""
import argparse
import asyncio
import json
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--stall-data", type=float, default=0)
    args = p.parse_args()

    events = open(args.events, "a", buffering=1)

    def record(session, **event):
        event["tls"] = session is not None and session.ssl is not None
        events.write(json.dumps(event) + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            record(session, event="ehlo", name=hostname)
            return responses

        async def handle_MAIL(self, server, session, envelope, address, options):
            envelope.mail_from = address
            envelope.mail_options.extend(options)
            record(session, event="mail", sender=address, options=options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, options):
            if address in args.refuse:
                record(session, event="refused", to=address)
                return "550 5.1.1 no such mailbox"
            envelope.rcpt_tos.append(address)
            record(session, event="rcpt", to=address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            await asyncio.sleep(args.stall_data)
            record(session, event="data", sender=envelope.mail_from, to=envelope.rcpt_tos,
                   content=envelope.original_content.decode("utf-8", "replace"))
            return "250 OK: queued"

        async def handle_QUIT(self, server, session, envelope):
            record(session, event="quit")
            return "221 Bye"

    def authenticator(server, session, envelope, mechanism, data):
        user = data.login.decode("utf-8", "replace") if isinstance(data, LoginPassword) else ""
        ok = bool(args.user) and isinstance(data, LoginPassword) and \
            (data.login, data.password) == (args.user.encode(), args.password.encode())
        record(session, event="auth", mechanism=mechanism, user=user, ok=ok)
        return AuthResult(success=ok, handled=False)

    class RecordingSMTP(SMTP):
        def connection_made(self, transport):
            if transport.get_extra_info("sslcontext") is None:
                record(None, event="connect")
            super().connection_made(transport)

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(
            lambda: RecordingSMTP(Handler(), hostname="kyv-test", tls_context=tls, authenticator=authenticator,
                                  auth_require_tls=False, enable_SMTPUTF8=True, decode_data=False),
            "127.0.0.1", args.port)
        stop = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        record(None, event="listening")
        async with server:
            await stop.wait()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
