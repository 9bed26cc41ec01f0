# An SMTP sink for tests: aiosmtpd on a loopback port, TLS from the test CA's certificate,
# the AUTH mechanisms asked for, each accepted message kept as a JSON file. Two peers no
# honest server would be: one that answers STARTTLS with a further reply planted in the same
# packet, before the handshake, and one whose greeting never ends.
import argparse, asyncio, json, os, ssl, sys, threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("--address", default="127.0.0.1")
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--mode", choices=["starttls", "tls", "no_starttls", "inject", "endless_greeting"], required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--password", required=True)
parser.add_argument("--mechanisms", default="PLAIN,LOGIN")
parser.add_argument("--out", required=True)
args = parser.parse_args()

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(args.cert, args.key)
counter = [0]
log = open(os.path.join(args.out, "commands.log"), "a", buffering=1)


async def hostile(reader, writer):
    try:
        if args.mode == "endless_greeting":
            while True:
                writer.write(b"220-still greeting you\r\n" * 64)
                await writer.drain()
        writer.write(b"220 hostile ESMTP\r\n")
        while True:
            line = (await reader.readline()).decode("utf-8", "replace").rstrip("\r\n")
            if not line:
                return
            log.write(line + "\n")
            verb = line.split(" ")[0].upper()
            if verb == "EHLO":
                writer.write(b"250-hostile\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n")
            elif verb == "STARTTLS":
                # What a man in the middle plants: read as the next reply by a client that keeps
                # the plain-text bytes it already holds.
                writer.write(b"220 go ahead\r\n250-hostile\r\n250 AUTH PLAIN\r\n")
                await writer.drain()
                await writer.start_tls(context)
            else:
                writer.write(b"250 OK\r\n")
            await writer.drain()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        writer.close()


if args.mode in ("inject", "endless_greeting"):
    async def serve():
        server = await asyncio.start_server(hostile, args.address, args.port)
        print("ready", flush=True)
        async with server:
            await server.serve_forever()
    asyncio.run(serve())
    sys.exit(0)


class Handler:
    # A recipient whose local part starts with "refused" is refused, as a server does for an
    # unknown mailbox.
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refused"):
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        # A message asking for it loses the connection before its reply: the sender cannot
        # know whether it was taken.
        if b"X-Test-Drop: yes" in envelope.original_content:
            server.transport.abort()
            return "250 OK"
        counter[0] += 1
        path = os.path.join(args.out, "message-%04d.json" % counter[0])
        with open(path + ".tmp", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                       "data": envelope.original_content.decode("utf-8", "surrogateescape")}, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == args.user.encode() and auth_data.password == args.password.encode()
    return AuthResult(success=ok, handled=False)


offered = [m.upper() for m in args.mechanisms.split(",") if m]
excluded = [m for m in ("PLAIN", "LOGIN") if m not in offered]


kwargs = dict(hostname=args.address, port=args.port, authenticator=authenticate,
              auth_exclude_mechanism=excluded, auth_require_tls=True)
if args.mode == "starttls":
    kwargs.update(tls_context=context, require_starttls=True)
elif args.mode == "tls":
    # The whole connection is TLS, which the server's own AUTH check does not see.
    kwargs.update(ssl_context=context, auth_require_tls=False)
else:
    kwargs.update(auth_require_tls=False)


class Logged(SMTP):
    async def smtp_EHLO(self, arg):
        log.write("EHLO " + arg + "\n")
        return await super().smtp_EHLO(arg)

    async def smtp_STARTTLS(self, arg):
        log.write("STARTTLS\n")
        return await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        log.write("AUTH " + arg + "\n")
        return await super().smtp_AUTH(arg)

    async def smtp_NOOP(self, arg):
        log.write("NOOP\n")
        return await super().smtp_NOOP(arg)

    async def smtp_MAIL(self, arg):
        log.write("MAIL " + arg + "\n")
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        log.write("RCPT " + arg + "\n")
        return await super().smtp_RCPT(arg)


class LoggedController(Controller):
    def factory(self):
        return Logged(self.handler, **self.SMTP_kwargs)


controller = LoggedController(Handler(), **kwargs)
controller.start()
print("ready", flush=True)
threading.Event().wait()
controller.stop()
