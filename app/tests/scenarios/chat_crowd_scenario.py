#!/usr/bin/env python3
"""Chat from a crowd of addresses, over the network. One device the user
paired sends a message from each of more addresses than the user's copy
keeps counts for, one after another; then two colleagues write to the user,
one that wrote a moment before the crowd began and one that never had.
Both are delivered: a crowd of addresses never keeps a quiet peer's message
out, and the crowd's own messages are taken up to its device's bound."""
import concurrent.futures
import hashlib
import os
import ssl
import subprocess
import time
import uuid

import testbed
from testbed import Failure, check, frame, read_frame, wait_for

# More addresses than the user's copy keeps counts for (1,024).
CROWD = 1100
# Connections the crowd keeps going at once: far fewer than the user's
# workers, so none of them is ever closed to make room.
AT_ONCE = 6
# One subnet for every copy: the same-network rule admits any address in it.
PREFIX = 15
USER = "198.18.0.1"
QUIET = ("198.18.0.2", "198.18.0.3")


def crowd_address(n):
    """The n-th address of the crowd, none of them a copy's."""
    return f"198.18.{1 + n // 250}.{1 + n % 250}"


class Crowd:
    """One device with a certificate of its own, on CROWD addresses of the
    user's link, that talks to the user's copy as a paired copy does."""

    def __init__(self, bed):
        self.host = bed.host("crowd", [f"{crowd_address(0)}/{PREFIX}"], start=False)
        lines = "".join(f"addr add {crowd_address(n)}/{PREFIX} dev {self.host.interface}\n" for n in range(1, CROWD))
        subprocess.run(["ip", "-n", self.host.ns, "-batch", "-"], input=lines, text=True, check=True)
        name = os.path.join(bed.root, "crowd")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=x",
                        "-batch"], check=True, capture_output=True)
        with open(name + ".pem", encoding="ascii") as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.context.load_cert_chain(name + ".pem", name + ".key")
        self.device_id = str(uuid.uuid4())
        identity = {"deviceId": self.device_id, "displayName": "crowd", "presence": "online",
                    "certificate": list(der), "fingerprint": hashlib.sha256(der).hexdigest()}
        self.hello = {"version": 1, "identity": identity, "port": testbed.DEFAULT_PORT}

    def connect(self, source, target, text):
        """One automatic connection from `source` to the copy `target`,
        which registers the device; with `text`, one message on it. The
        copy's answer: "paired", "taken", or its refusal."""
        sock = tls = None
        try:
            sock, refusal = testbed.automatic_hello(source, target, self.hello)
            if refusal is not None:
                return refusal
            tls = testbed.hello_over_tls(sock, self.context, self.hello)
            if text is None:
                return "paired"
            message_id = str(uuid.uuid4())
            tls.sendall(frame({"version": 1, "deviceId": self.device_id,
                               "data": {"type": "chat", "messageId": message_id, "text": text}}))
            reply = read_frame(tls)
            return "taken" if reply.get("ack") == message_id else reply.get("error", f"{reply}")
        except (Failure, ssl.SSLError, OSError) as error:
            return f"connection: {error}"
        finally:
            if tls or sock:
                (tls or sock).close()

    def pair(self, target):
        outcome = testbed.in_namespace(self.host.ns, lambda: self.connect(crowd_address(0), target, None))
        check(outcome == "paired", f"the crowd's device was not paired: {outcome}")

    def round(self, target):
        """A one-byte message from each address in turn, AT_ONCE at a time;
        the outcomes, counted."""
        def share(slot):
            return [self.connect(crowd_address(n), target, "x") for n in range(slot, CROWD, AT_ONCE)]

        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            runs = [pool.submit(testbed.in_namespace, self.host.ns, lambda s=slot: share(s)) for slot in range(AT_ONCE)]
            outcomes = [outcome for run in runs for outcome in run.result()]
        counted = {}
        for outcome in outcomes:
            counted[outcome] = counted.get(outcome, 0) + 1
        return counted


def quiet_peers_are_heard_through_a_crowd_of_addresses(bed):
    user = bed.host("user", [f"{USER}/{PREFIX}"])
    quiet = [bed.host(f"quiet{n}", [f"{address}/{PREFIX}"]) for n, address in enumerate(QUIET)]
    for peer in quiet:
        user.trusted_peer(peer)
        peer.trusted_peer(user)
    crowd = Crowd(bed)
    crowd.pair(user)
    # The first colleague wrote a moment before the crowd; the second never had.
    written = quiet[0].call("send_message", peerId=user.device_id, text="before the crowd")
    check(quiet[0].settled(user, written) == "delivered", "the first colleague's message before the crowd")

    began = time.monotonic()
    outcomes = crowd.round(user)
    took = time.monotonic() - began
    print(f"the crowd's device from {CROWD} addresses in {took:.1f} s: {outcomes}", flush=True)

    sent = time.monotonic()
    ids = [peer.call("send_message", peerId=user.device_id, text=f"{peer.name} after the crowd") for peer in quiet]
    ended = [(peer.settled(user, message_id), time.monotonic()) for peer, message_id in zip(quiet, ids)]
    for peer, message_id, (status, at) in zip(quiet, ids, ended):
        print(f"{peer.name}'s message after the crowd: {status} in {at - sent:.2f} s", flush=True)
    for peer, message_id, (status, _) in zip(quiet, ids, ended):
        check(status == "delivered", f"{peer.name}'s message after the crowd ended {status}")
        stored = [m["text"] for m in user.messages(peer) if m["messageId"] == message_id]
        check(stored == [f"{peer.name} after the crowd"], f"the user stored {stored} of {peer.name}'s message")
    check(outcomes == {"taken": CROWD}, f"the crowd's messages, within its device's bound: {outcomes}")


if __name__ == "__main__":
    testbed.run([quiet_peers_are_heard_through_a_crowd_of_addresses])
