#!/usr/bin/env python3
"""Pairing by address and port with "add_peer": on one subnet it pairs both
sides; across subnets of one bridge, where TCP reaches through on-link routes,
the same-network rule refuses it on either side."""
import testbed
from testbed import SUBNET_A, SUBNET_B, check

OTHER_NETWORK_ERROR = "自動接続は同じネットワークの端末から利用できます"
NOT_IPV4_ERROR = "IPv4アドレスを指定してください"
BAD_PORT_ERROR = "ポートは1〜65535で指定してください"


def add_peer_by_address_and_port(bed):
    gamma = bed.host("gamma", [f"{SUBNET_A}.3/24"])
    # Another port: discovery only reaches copies on the same port, so these
    # two meet through the command alone.
    delta = bed.host("delta", [f"{SUBNET_A}.4/24"], port=24251)
    check(gamma.peer(delta.device_id) is None, "gamma knew delta before add_peer")

    for host, port, error in [(f" {delta.address}", delta.port, NOT_IPV4_ERROR),
                              ("delta.local", delta.port, NOT_IPV4_ERROR),
                              (delta.address, 0, BAD_PORT_ERROR)]:
        text = gamma.refused("add_peer", host=host, port=port)
        check(text == error, f"add_peer {host!r}:{port} failed with {text!r}, not {error!r}")

    # The own address answers with the own device and stores nothing.
    own = gamma.call("add_peer", host=gamma.address, port=gamma.port)
    check(own["deviceId"] == gamma.device_id and own["trusted"] is True, f"add_peer of itself gave {own}")
    check(len(gamma.snapshot()["peers"]) == 1, "add_peer of itself listed another peer")

    added = gamma.call("add_peer", host=delta.address, port=delta.port)
    check(added["deviceId"] == delta.device_id and added["trusted"] is True, f"add_peer gave {added}")
    check(added["host"] == delta.address and added["port"] == delta.port, f"add_peer gave {added}")
    check(added["displayName"] == "delta", f"add_peer gave {added}")
    check(gamma.peer(delta.device_id)["trusted"] is True, "gamma does not list delta as trusted")
    # The other side registered the caller at its address and its own port.
    seen = delta.trusted_peer(gamma)
    check(seen["host"] == gamma.address and seen["port"] == gamma.port, f"delta lists gamma as {seen}")

    for sender, receiver in [(gamma, delta), (delta, gamma)]:
        message_id = sender.call("send_message", peerId=receiver.device_id, text=f"from {sender.name}")
        testbed.wait_for(f"{sender.name}'s message to be delivered",
                         lambda: any(m["messageId"] == message_id and m["status"] == "delivered"
                                     for m in sender.messages(receiver)))
        stored = [m for m in receiver.messages(sender) if m["messageId"] == message_id]
        check(len(stored) == 1 and stored[0]["text"] == f"from {sender.name}", f"{receiver.name} stored {stored}")


def other_subnet_is_refused(bed):
    alpha = bed.host("alpha", [f"{SUBNET_A}.1/24"])
    far = bed.host("far", [f"{SUBNET_B}.3/24"])
    # On-link routes both ways, so the two reach each other over TCP although
    # neither address lies in the other's subnet.
    far.ip("route", "add", f"{SUBNET_A}.0/24", "dev", far.interface)
    alpha.ip("route", "add", f"{SUBNET_B}.0/24", "dev", alpha.interface)
    probed = far.probe_identity(alpha.address)
    check(probed["deviceId"] == alpha.device_id, f"the identity probe across the subnets gave {probed}")

    for caller, target in [(far, alpha), (alpha, far)]:
        text = caller.refused("add_peer", host=target.address, port=target.port)
        check(text == OTHER_NETWORK_ERROR, f"{caller.name}'s add_peer failed with {text!r}")
    for copy, other in [(alpha, far), (far, alpha)]:
        entry = copy.peer(other.device_id)
        check(entry is None or not entry["trusted"], f"{copy.name} registered {other.name}: {entry}")


if __name__ == "__main__":
    testbed.run([add_peer_by_address_and_port, other_subnet_is_refused])
