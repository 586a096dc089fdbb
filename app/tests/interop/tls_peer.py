#!/usr/bin/env python3
"""The other side of the peer handshakes, written on Python's own ssl module.

The identity tests run this against the messenger's client and server, so the
handshakes are checked against TLS code this project did not write. It speaks
the identification lines and frames itself, from the bytes up.

Modes:
  client-auto    probe the server, open the automatic connection, exchange
                 hellos before and inside TLS, send one frame, expect it echoed
  server-auto    serve one identity probe and one automatic connection, then
                 echo one frame
  client-pinned  probe the server, open a pinned TLS connection, send one
                 frame, expect it echoed

On success it prints "ok" and the other side's device id and exits 0;
any failure exits 1 with the reason on standard error.
"""
import argparse
import hashlib
import json
import socket
import ssl
import struct
import sys

SERVER_NAME = "tovik-lan-messenger"
HANDSHAKE_LIMIT = 16384
FRAME_LIMIT = 1 << 20
MAX_LINE = 63
TIMEOUT = 10


class Refused(Exception):
    pass


def recv_exact(sock, count):
    out = bytearray()
    while len(out) < count:
        chunk = sock.recv(count - len(out))
        if not chunk:
            raise Refused("end of stream after %d of %d bytes" % (len(out), count))
        out += chunk
    return bytes(out)


def read_line(sock):
    # One byte at a time: the bytes after the line feed belong to the next step.
    out = bytearray()
    while True:
        byte = recv_exact(sock, 1)
        if byte == b"\n":
            return out.decode("utf-8")
        if len(out) == MAX_LINE:
            raise Refused("line too long")
        out += byte


def write_line(sock, text):
    sock.sendall(text.encode("utf-8") + b"\n")


def read_frame(sock, limit=FRAME_LIMIT):
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    if length == 0 or length > limit:
        raise Refused("bad frame size %d" % length)
    return json.loads(recv_exact(sock, length).decode("utf-8"))


def frame_bytes(value):
    body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return struct.pack(">I", len(body)) + body


def write_frame(sock, value):
    sock.sendall(frame_bytes(value))


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def check(condition, what):
    if not condition:
        raise Refused(what)


class Own:
    """This side's identity: certificate and key files made by the test."""

    def __init__(self, args):
        self.cert_file = args.cert
        self.key_file = args.key
        with open(args.cert, "r", encoding="ascii") as f:
            self.der = ssl.PEM_cert_to_DER_cert(f.read())
        self.identity = {
            "deviceId": args.device_id,
            "displayName": args.name,
            "presence": "online",
            "certificate": list(self.der),
            "fingerprint": hashlib.sha256(self.der).hexdigest(),
        }
        self.hello = {"version": 1, "identity": self.identity, "port": args.own_port}


def check_identity(identity):
    cert = bytes(identity["certificate"])
    check(hashlib.sha256(cert).hexdigest() == identity["fingerprint"], "fingerprint does not match")
    return cert


def probe(port):
    with connect(port) as sock:
        write_line(sock, "TLM_IDENTITY 1")
        identity = read_frame(sock, HANDSHAKE_LIMIT)
    check_identity(identity)
    return identity


def client_context(own, server_cert):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # verifies the chain and the host name
    context.load_verify_locations(cadata=server_cert)
    context.load_cert_chain(own.cert_file, own.key_file)
    return context


def echo_one_frame(tls, device_id):
    envelope = {"data": {"type": "ping"}, "deviceId": device_id, "version": 1}
    write_frame(tls, envelope)
    check(read_frame(tls) == envelope, "the frame did not come back unchanged")


def client_auto(args):
    own = Own(args)
    server = probe(args.port)
    server_cert = bytes(server["certificate"])
    sock = connect(args.port)
    # Line and plain hello in one write, as a peer may well send them.
    sock.sendall(b"TLM_AUTO_TLS 1\n" + frame_bytes(own.hello))
    answer = read_line(sock)
    if answer != "TLM_AUTO_TLS_OK 1":
        raise Refused("refused: %s %r" % (answer, read_frame(sock, HANDSHAKE_LIMIT)))
    with client_context(own, server_cert).wrap_socket(sock, server_hostname=SERVER_NAME) as tls:
        check(tls.getpeercert(binary_form=True) == server_cert, "server certificate differs from the probe")
        write_frame(tls, own.hello)
        server_hello = read_frame(tls, HANDSHAKE_LIMIT)
        check(server_hello["version"] == 1, "server hello version")
        check(server_hello["identity"] == server, "server hello differs from the probe")
        echo_one_frame(tls, own.identity["deviceId"])
    return server["deviceId"]


def server_auto(args):
    own = Own(args)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        print(listener.getsockname()[1], flush=True)
        listener.settimeout(TIMEOUT * 3)

        conn, _ = listener.accept()
        with conn:
            conn.settimeout(TIMEOUT)
            check(read_line(conn) == "TLM_IDENTITY 1", "expected the identity probe first")
            write_frame(conn, own.identity)

        conn, _ = listener.accept()
        conn.settimeout(TIMEOUT)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        check(read_line(conn) == "TLM_AUTO_TLS 1", "expected the automatic connection")
        plain = read_frame(conn, HANDSHAKE_LIMIT)
        client_cert = check_identity(plain["identity"])
        write_line(conn, "TLM_AUTO_TLS_OK 1")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(own.cert_file, own.key_file)
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(cadata=client_cert)
        with context.wrap_socket(conn, server_side=True) as tls:
            check(tls.getpeercert(binary_form=True) == client_cert, "client certificate differs from its hello")
            check(read_frame(tls, HANDSHAKE_LIMIT) == plain, "hello inside TLS differs from the plain one")
            write_frame(tls, own.hello)
            write_frame(tls, read_frame(tls))
            # Wait for the client to end the stream, so that it reads the echo in full.
            try:
                tls.recv(1)
            except (ssl.SSLError, OSError):
                pass
    return plain["identity"]["deviceId"]


def client_pinned(args):
    own = Own(args)
    server = probe(args.port)
    server_cert = bytes(server["certificate"])
    sock = connect(args.port)
    write_line(sock, "TLM_TLS 1")
    check(read_line(sock) == "TLM_TLS_OK 1", "expected TLM_TLS_OK 1")
    with client_context(own, server_cert).wrap_socket(sock, server_hostname=SERVER_NAME) as tls:
        check(tls.getpeercert(binary_form=True) == server_cert, "server certificate differs from the probe")
        echo_one_frame(tls, own.identity["deviceId"])
    return server["deviceId"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["client-auto", "server-auto", "client-pinned"])
    parser.add_argument("--port", type=int, default=0, help="the messenger's port (client modes)")
    parser.add_argument("--own-port", type=int, default=24250, help="the port this side's hello names")
    parser.add_argument("--cert", required=True, help="own certificate, PEM")
    parser.add_argument("--key", required=True, help="own private key, PEM")
    parser.add_argument("--device-id", required=True)
    parser.add_argument("--name", default="python peer")
    args = parser.parse_args()
    run = {"client-auto": client_auto, "server-auto": server_auto, "client-pinned": client_pinned}[args.mode]
    try:
        other = run(args)
    except (Refused, OSError, ssl.SSLError, ValueError, KeyError) as e:
        print("%s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    print("ok", other, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
