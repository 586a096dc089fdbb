#!/usr/bin/env python3
"""A flood of announcements, each naming a fresh device "Alice", from addresses
of the attacker's own whose endpoints stall and from forged sources that
nothing answers, fills both copies' lists; two copies that had not met still
list each other, trusted, once they meet: after the flood, and while it goes on."""
import json
import socket
import struct
import subprocess
import threading
import time
import uuid

import testbed
from testbed import SUBNET_A, check, in_namespace, wait_for

# The attacker's own addresses, whose endpoints accept and then say nothing,
# and the forged sources, which nothing on the link answers for.
OWN_SOURCES = [f"{SUBNET_A}.{i}" for i in range(10, 60)]
FORGED_SOURCES = [f"{SUBNET_A}.{i}" for i in range(100, 250)]
FLOOD_PORT = 24299
FLOOD_NAME = "Alice"
# The discovery period, and the longest a check of a stalling endpoint holds
# its lane (the deadline of the connection it dials): a copy met after a
# flood's addresses is checked within one of those after it is heard.
DISCOVERY_PERIOD_S = 30
CHECK_DEADLINE_S = 30


def announcement():
    """An announcement of a device never named before, at the flood's port."""
    return json.dumps({"app": "tovik-lan-messenger", "version": 1, "kind": "announce",
                       "deviceId": str(uuid.uuid4()), "displayName": FLOOD_NAME, "presence": "online",
                       "port": FLOOD_PORT}, separators=(",", ":")).encode("utf-8")


def udp_from(source, payload, destination, port):
    """An IPv4 and UDP header from `source` to `destination`:`port`, then
    `payload`; the kernel fills in the lengths it owns and the IP checksum."""
    udp = struct.pack(">HHHH", FLOOD_PORT, port, 8 + len(payload), 0) + payload
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    return header + udp


class Flood:
    """One announcement a second from every source to every target, each of a
    device never named before, until stopped."""

    def __init__(self, bed, targets):
        self.targets = targets
        self.mallory = bed.host("mallory", [f"{SUBNET_A}.9/24"], start=False)
        for address in OWN_SOURCES:
            self.mallory.ip("addr", "add", f"{address}/24", "dev", self.mallory.interface)
        ns = self.mallory.ns

        def make():
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("0.0.0.0", FLOOD_PORT))
            listener.listen(4096)
            listener.settimeout(0.2)
            senders = []
            for address in OWN_SOURCES:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((address, FLOOD_PORT))
                senders.append(s)
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
            return listener, senders, raw

        self.listener, self.senders, self.raw = in_namespace(ns, make)
        self.held = []
        self.sent = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._stall, daemon=True),
                         threading.Thread(target=self._send, daemon=True)]

    def start(self):
        for thread in self._threads:
            thread.start()
        return self

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(10)

    def _stall(self):
        # Accepts every connection and never says a word.
        while not self._stop.is_set():
            try:
                connection, _ = self.listener.accept()
                self.held.append(connection)
            except socket.timeout:
                pass

    def _send(self):
        # Once a second from each source, the most the rate limit passes,
        # spread evenly over the second: a slot freed at any moment meets a
        # fresh device's datagram.
        sends = [(target, source) for source in OWN_SOURCES + FORGED_SOURCES for target in self.targets]
        spacing = 1.0 / len(sends)
        began = time.monotonic()
        while not self._stop.is_set():
            for target, source in sends:
                if self._stop.is_set():
                    return
                if source in OWN_SOURCES:
                    self.senders[OWN_SOURCES.index(source)].sendto(announcement(), (target.address, target.port))
                else:
                    self.raw.sendto(udp_from(source, announcement(), target.address, target.port),
                                    (target.address, 0))
                self.sent += 1
                began += spacing
                delay = began - time.monotonic()
                if delay > 0:
                    time.sleep(delay)


def bridge_port(copy):
    return f"{copy.bed.prefix}b{copy.bed.hosts.index(copy)}"


def set_isolated(copies, isolated):
    """Isolated bridge ports reach the attacker's but not each other's."""
    for copy in copies:
        subprocess.run(["bridge", "-n", copy.bed.lan, "link", "set", "dev", bridge_port(copy), "isolated",
                        "on" if isolated else "off"], check=True, capture_output=True)


def flooded(copy):
    return len([p for p in copy.snapshot()["peers"] if not p["trusted"] and p["displayName"] == FLOOD_NAME])


def two_copies_and_a_flood(bed):
    alpha = bed.host("alpha", [f"{SUBNET_A}.1/24"], start=False)
    beta = bed.host("beta", [f"{SUBNET_A}.2/24"], start=False)
    flood = Flood(bed, [alpha, beta])
    set_isolated([alpha, beta], True)
    alpha.start()
    beta.start()
    flood.start()
    for copy in (alpha, beta):
        wait_for(f"{copy.name} to list a thousand of the flood's devices", lambda c=copy: flooded(c) >= 1000, 60.0,
                 interval=0.5)
    for copy in (alpha, beta):
        check(copy.peer(beta.device_id if copy is alpha else alpha.device_id) is None,
              f"{copy.name} met the other copy through its isolated port")
    return alpha, beta, flood


def meet(alpha, beta):
    """Opens the link between the two and has beta announce itself; the
    seconds until both list each other as trusted."""
    set_isolated([alpha, beta], False)
    began = time.monotonic()
    beta.call("refresh_peers")
    limit = DISCOVERY_PERIOD_S + CHECK_DEADLINE_S
    alpha.trusted_peer(beta, timeout=limit)
    beta.trusted_peer(alpha, timeout=limit - (time.monotonic() - began))
    return time.monotonic() - began


def copies_meet_after_the_flood(bed):
    alpha, beta, flood = two_copies_and_a_flood(bed)
    flood.stop()
    took = meet(alpha, beta)
    print(f"  paired {took:.1f} s after meeting, the flood of {flood.sent} announcements over", flush=True)


def copies_meet_while_the_flood_goes_on(bed):
    alpha, beta, flood = two_copies_and_a_flood(bed)
    try:
        took = meet(alpha, beta)
        print(f"  paired {took:.1f} s after meeting, {flood.sent} announcements so far, "
              f"{len(flood.held)} connections held stalled", flush=True)
        # Still flooded all along: its devices keep their places beside the pair.
        check(flooded(alpha) >= 900, "the flood stopped filling alpha's list")
    finally:
        flood.stop()


if __name__ == "__main__":
    testbed.run([copies_meet_after_the_flood, copies_meet_while_the_flood_goes_on])
