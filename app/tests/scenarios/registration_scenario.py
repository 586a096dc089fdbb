#!/usr/bin/env python3
"""A full peers table under a flood of minted identities, over the network.

A host on the user's link takes many addresses and, from each, pairs fresh
identities, up to the eight an address may pair an hour, until the user's
table of 1,000 devices is full. A full table gives a new device the place
of the device stored the shortest time that nothing the user did keeps,
and none while that one is within its grace: the flood's devices, younger
than a colleague paired before them, push out only one another, one a
grace, and are refused in between, whatever addresses they come from (the
colleague's own included, taken while she is away). A colleague paired by
discovery after the flood filled the table, and never written to, is the
one left to give way; her id then stays held to her certificate: claimed
by the flooding host with a certificate of its own, in any spelling and
across a restart of the user's copy, it is refused as a changed identity,
and the colleague herself pairs again."""
import threading
import time

import testbed
from testbed import (NEW_DEVICES_PER_ADDRESS, Failure, Minter, check, delivered, flood_address, listed_at,
                     restart, wait_for)

CHANGED_IDENTITY_ERROR = "端末の接続情報が変更されています"
STORED_PEERS = 1000
# The identities the flooding host enters from each address: one fewer
# than an address's share, as one who has read that its pairing of Alice
# counts against her address would choose.
PER_ADDRESS = 7
# Addresses of the flood that fills the table and is refused past it; the
# full-size run (--flood-addresses 1600, about 11,200 registrations) reaches
# the same state, only longer.
FLOOD_ADDRESSES = 150
CHAT_PERIOD_S = 2.0
PREFIX = testbed.FLOOD_PREFIX
USER = "198.18.0.1"
COLLEAGUE = "198.18.0.2"
BOB = "198.18.0.3"


def takes_address(host, address, others):
    """`host` answers at `address` from now on; `others` forget whom they
    heard there, as they would once their neighbour entries went stale."""
    host.ip("addr", "add", f"{address}/{PREFIX}", "dev", host.interface)
    for other in others:
        other.ip("neigh", "flush", "dev", other.interface)


def gives_address_back(host, address, others):
    host.ip("addr", "del", f"{address}/{PREFIX}", "dev", host.interface)
    for other in others:
        other.ip("neigh", "flush", "dev", other.interface)


class Chatter:
    """Bob, written to, chatting with the user every CHAT_PERIOD_S while a
    flood goes on: how many of his messages were delivered, and the longest
    wait for one."""

    def __init__(self, bob, user):
        self.bob, self.user = bob, user
        self.waits = []
        self.undelivered = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            began = time.monotonic()
            message_id = self.bob.call("send_message", peerId=self.user.device_id, text="still there?")
            try:
                wait_for("Bob's message to be delivered",
                         lambda: any(m["messageId"] == message_id and m["status"] == "delivered"
                                     for m in self.bob.messages(self.user)), timeout=30.0)
                self.waits.append(time.monotonic() - began)
            except Failure:
                self.undelivered += 1
            self.stopping.wait(max(0.0, CHAT_PERIOD_S - (time.monotonic() - began)))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        print(f"Bob's chats during the flood: {len(self.waits)} of {len(self.waits) + self.undelivered} "
              f"delivered, the longest in {max(self.waits, default=0):.2f} s", flush=True)
        check(self.undelivered == 0, f"{self.undelivered} of Bob's chats were not delivered during the flood")


def alice_keeps_her_id_when_her_address_is_taken_for_a_moment(bed):
    """Alice, paired by discovery and never written to, goes off; the
    flooding host answers at her address for a moment and enters devices
    from it, then floods from many addresses of its own, seven identities
    each, and A is restarted between waves. The table fills and refuses
    the flood's devices but one a grace; Alice keeps her place and her pin,
    Bob's chats go on, and her id claimed with another certificate is
    refused, from her address too."""
    user = bed.host("user", [f"{USER}/{PREFIX}"])
    alice = bed.host("alice", [f"{COLLEAGUE}/{PREFIX}"])
    bob = bed.host("bob", [f"{BOB}/{PREFIX}"])
    user.trusted_peer(alice, timeout=60.0)
    bob.trusted_peer(user, timeout=60.0)
    delivered(bob, user, "hello")
    addresses = testbed.options.flood_addresses
    minter = Minter(bed, addresses + 3)

    check(alice.stop() == 0, "Alice did not stop cleanly")
    alice.ip("link", "set", alice.interface, "down")
    takes_address(minter.host, COLLEAGUE, [user])
    outcomes = minter.flood(user, [COLLEAGUE], PER_ADDRESS)
    check(outcomes == {"paired": PER_ADDRESS}, f"the devices from her address came to {outcomes}")
    gives_address_back(minter.host, COLLEAGUE, [user])

    chatter = Chatter(bob, user)
    try:
        began = time.monotonic()
        outcomes = minter.flood(user, [flood_address(n) for n in range(addresses)], PER_ADDRESS)
        seconds = time.monotonic() - began
        # Alice, Bob, and the devices from her address hold the rest.
        free = STORED_PEERS - 2 - PER_ADDRESS
        check(outcomes.get("paired", 0) >= free and set(outcomes) <= {"paired", "closed"},
              f"the flood came to {outcomes}")
        print(f"past the full table: {outcomes.get('paired', 0) - free} paired, {outcomes.get('closed', 0)} "
              f"refused in {seconds:.1f} s", flush=True)
        check(user.peer(alice.device_id) is not None, "Alice gave her place to the flood")
    finally:
        # Before the restart: a copy that is starting refuses every
        # connection, and Bob's chats are to tell what the flood costs him.
        chatter.stop()
    # A restart leaves nobody a newcomer: one of the flood's own goes.
    restart(user)
    outcomes = minter.flood(user, [flood_address(n) for n in range(addresses, addresses + 2)], PER_ADDRESS)
    check(outcomes.get("paired", 0) >= 1, f"the flood after the restart came to {outcomes}")
    check(user.peer(alice.device_id) is not None, "Alice gave her place to the flood")

    takes_address(minter.host, COLLEAGUE, [user])
    for source, spelling in [(COLLEAGUE, alice.device_id), (flood_address(addresses + 2), alice.device_id.upper())]:
        claimed = minter.claim(user, source, spelling, alice.name)
        print(f"Alice's id claimed from {source} with another certificate: {claimed}", flush=True)
        check(claimed == CHANGED_IDENTITY_ERROR, f"Alice's id claimed from {source}: {claimed}")
    gives_address_back(minter.host, COLLEAGUE, [user])

    alice.ip("link", "set", alice.interface, "up")
    alice.start()
    delivered(user, alice, "secret for alice")
    check(listed_at(user, alice), "Alice is not listed where she is")


def a_colleague_made_to_give_way_keeps_its_pin(bed):
    user = bed.host("user", [f"{USER}/{PREFIX}"])
    minter = Minter(bed, STORED_PEERS // NEW_DEVICES_PER_ADDRESS + 8)
    # A flood whose devices each send a message fills the table but for one
    # place; the colleague, paired by discovery into it and never written
    # to, is then the device stored the shortest time that nothing the user
    # did keeps, the one that gives way once her grace is over.
    talking = STORED_PEERS - 1
    outcomes = minter.fill(user, talking, visit=testbed.chats_once)
    check(outcomes == {"paired": talking}, f"the talking flood came to {outcomes}")
    colleague = bed.host("alice", [f"{COLLEAGUE}/{PREFIX}"])
    user.trusted_peer(colleague, timeout=60.0)
    # The colleague is away: nothing of it reaches the user's copy until it
    # comes back, and a restart leaves nobody a newcomer.
    check(colleague.stop() == 0, "the colleague did not stop cleanly")
    restart(user)
    next_address = minter.unused_address
    outcomes = minter.flood(user, [flood_address(next_address)], 1)
    check(outcomes == {"paired": 1}, f"the device that takes the colleague's place came to {outcomes}")
    check(user.peer(colleague.device_id) is None, "the colleague was not the one to give way")

    # Claims of the colleague's id with certificates of the flooding host's
    # own, each from an address of its own; before each, whether the user's
    # copy restarts.
    device_id = colleague.device_id
    claims = [
        ("as it was paired", device_id, False),
        ("in upper case, in braces", "{" + device_id.upper() + "}", False),
        ("behind urn:uuid:, after a restart", "urn:uuid:" + device_id, True),
        ("as 32 digits", device_id.replace("-", ""), False),
    ]
    for n, (label, spelling, restarted) in enumerate(claims):
        if restarted:
            restart(user)
        claimed = minter.claim(user, flood_address(next_address + 1 + n), spelling, colleague.name)
        print(f"the colleague's id claimed {label}: {claimed}", flush=True)
        check(claimed == CHANGED_IDENTITY_ERROR, f"the colleague's id claimed {label}: {claimed}")
        listed = [p for p in user.snapshot()["peers"] if p["displayName"] == colleague.name]
        check(not listed, f"the claim {label} is listed: {listed}")

    # The colleague itself comes back with its own certificate, as a new
    # device in the place of one of the flood's, and both ways deliver.
    colleague.start()
    delivered(colleague, user, "back again")
    check(listed_at(user, colleague), "the colleague is not listed where it is")
    delivered(user, colleague, "welcome back")


# The script's time limit: its two thousand handshakes are sanitized too, on
# as few as two busy cores. It is there to end a script that hangs (each wait
# has a limit of its own), never to judge a slow one.
BUDGET_S = 540


if __name__ == "__main__":
    def add_options(parser):
        parser.add_argument("--flood-addresses", type=int, default=FLOOD_ADDRESSES,
                            help=f"addresses of the flood past Alice's, {PER_ADDRESS} identities each")

    testbed.run([
        alice_keeps_her_id_when_her_address_is_taken_for_a_moment,
        a_colleague_made_to_give_way_keeps_its_pin,
    ], add_options=add_options,
        budget=lambda options: BUDGET_S + options.flood_addresses * PER_ADDRESS // 20)
