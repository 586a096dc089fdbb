#!/usr/bin/env python3
"""What keeps a place in a full peers table, over the network.

A host on the user's link takes many addresses and, from each, pairs fresh
identities, as many as an address may an hour. A place in a full table is
kept by what the user did with a device, never by what a device does by
itself: a flood whose devices each ping and then send one message, or
offer one file and cancel it, holds no place once it stops.

1. The devices chat once and fill the table; a colleague paired after them
   gives way at her grace's end and leaves her record. Once the flood
   stops, an honest newcomer found by discovery is paired, the user's
   "add_peer" is taken, the colleague comes back under her record and her
   message is delivered, and so it stays across a restart, her id held to
   her certificate.
2. The devices offer one file each and cancel it, as many as the table
   holds and on and on: they enter one device a grace, not one a step, so a
   colleague pushed out keeps her record, her id claimed with another
   certificate is refused, and she herself comes back.

The run the tests make gives the user's copy a smaller table and records'
bound and a faster registration clock, which reach the same states in
seconds; bench/kept_places.sh runs both with the real table and records
(--places 1000 --records 10000), the first at the real clock."""
import hashlib
import json
import time
import uuid

import testbed
from testbed import NEW_DEVICES_PER_ADDRESS, Minter, chat_request, check, listed_at, restart, wait_for

CHANGED_IDENTITY_ERROR = "端末の接続情報が変更されています"
# The newcomers' grace of the user's registration, at its clock's speed.
GRACE_S = 30.0
# The run the tests make: a table of this many places, a registration clock
# this many times as fast, and, for the offers, a bound of records this
# small; enough to reach every state of the real bounds.
PLACES = 100
CLOCK_RATE = 30
RECORDS = 50
# The offers' entries that stay in memory after their cancel: the offer
# flood needs a table larger than these to push out one of its own.
OFFER_ENTRIES = 250
OFFER_PLACES = OFFER_ENTRIES + 50
# How fast the offer flood's devices come, a second at CLOCK_RATE (scaled
# with the clock): slow enough that the device OFFER_ENTRIES steps back is
# out of its grace, as an attacker who has read the rules would choose.
OFFER_PACE = 50
# The flood's devices in one grace at that pace.
GRACE_STEPS = int(OFFER_PACE * GRACE_S / CLOCK_RATE)
# How long a newcomer found by discovery may take to be paired: the
# supervisor's checks dial it within a second or two.
DISCOVERY_S = 20.0
PREFIX = testbed.FLOOD_PREFIX
USER = "198.18.0.1"
COLLEAGUE = "198.18.0.2"
NEWCOMER = "198.18.0.3"
ADDED = "198.18.0.4"
# Discovery reaches only copies on its own port: the one the user adds by
# address is met through the command alone.
ADDED_PORT = testbed.DEFAULT_PORT + 1


def registration(places, clock_rate, records=None):
    """The options that give the user's copy these registration bounds and clock."""
    bounds = {"places": places, "clockRate": clock_rate}
    if records:
        bounds["records"] = records
    return ["--registration", json.dumps(bounds)]


def grace_passes(options):
    """Waits out a newcomer's grace on the user's registration clock, with room to spare."""
    time.sleep(GRACE_S / options.clock_rate * 1.5 + 0.5)


def pings_then_chats(minter, source, target, device_id, certificate):
    """A flood device that pairs with a ping and then sends one 1-byte message."""
    name = f"device at {source}"
    outcome = minter.pair(source, target, device_id, certificate, name, {"type": "ping"})
    if outcome != "paired":
        return outcome
    return minter.pair(source, target, device_id, certificate, name, chat_request("x"))


def offers_then_cancels(minter, source, target, device_id, certificate):
    """A flood device that pairs with an offer of one file and then cancels it."""
    name = f"device at {source}"
    transfer_id = str(uuid.uuid4())
    offer = {"type": "offer", "transferId": transfer_id,
             "files": [{"fileId": str(uuid.uuid4()), "name": "x.txt", "size": "1",
                        "sha256": hashlib.sha256(b"x").hexdigest()}]}
    outcome = minter.pair(source, target, device_id, certificate, name, offer)
    if outcome != "paired":
        return outcome
    canceled = minter.pair(source, target, device_id, certificate, name, {"type": "cancel", "transferId": transfer_id})
    return outcome if canceled == "paired" else f"cancel: {canceled}"


class Findings:
    """What each step came to against what it should: printed as it goes,
    judged at the end, so that one run tells every figure."""

    def __init__(self):
        self.rows = []

    def note(self, what, got, expected):
        print(f"{what}: {got}", flush=True)
        self.rows.append((what, got, expected))

    def judge(self):
        wrong = [f"{what}: {got!r}, not {expected!r}" for what, got, expected in self.rows if got != expected]
        check(not wrong, "; ".join(wrong))


def paired_by_discovery(user, copy, timeout):
    """Seconds until `user` lists `copy` as trusted where it is, or None."""
    began = time.monotonic()
    try:
        wait_for(f"{user.name} to pair {copy.name}", lambda: listed_at(user, copy), timeout, interval=0.1)
    except testbed.Failure:
        return None
    return time.monotonic() - began


def message_ends(sender, receiver, text):
    """How `sender`'s message to `receiver` ended, or why it could not be sent."""
    ok, message_id = sender.try_call("send_message", peerId=receiver.device_id, text=text)
    return sender.settled(receiver, message_id) if ok else message_id


def goes_away(copy):
    check(copy.stop() == 0, f"{copy.name} did not stop cleanly")
    copy.ip("link", "set", copy.interface, "down")


def comes_back(copy):
    copy.ip("link", "set", copy.interface, "up")
    copy.start()


def a_table_filled_by_chats_gives_way_once_the_flood_stops(bed):
    options = testbed.options
    found = Findings()
    user = bed.host("user", [f"{USER}/{PREFIX}"], args=registration(options.places, options.clock_rate))
    minter = Minter(bed, options.places // NEW_DEVICES_PER_ADDRESS + 8)
    began = time.monotonic()
    outcomes = minter.fill(user, options.places - 1, visit=pings_then_chats)
    check(outcomes == {"paired": options.places - 1}, f"the chatting flood came to {outcomes}")
    print(f"{options.places - 1} devices paired, pinged and chatted in {time.monotonic() - began:.1f} s", flush=True)

    # Alice, paired by discovery into the last place and never written to,
    # goes away; once her grace is over the flood's next device takes her
    # place, and her record stays.
    alice = bed.host("alice", [f"{COLLEAGUE}/{PREFIX}"])
    user.trusted_peer(alice, timeout=60.0)
    goes_away(alice)
    grace_passes(options)
    outcomes = minter.fill(user, 2 * NEW_DEVICES_PER_ADDRESS, visit=pings_then_chats)
    check(outcomes.get("paired", 0) >= 1, f"the flood past the full table came to {outcomes}")
    check(user.peer(alice.device_id) is None, "Alice was not the one to give way")

    # The flood stops, and its newest device's grace ends.
    grace_passes(options)
    dave = bed.host("dave", [f"{NEWCOMER}/{PREFIX}"])
    took = paired_by_discovery(user, dave, DISCOVERY_S)
    found.note("the newcomer found by discovery", "paired" if took is not None else "untrusted", "paired")
    if took is not None:
        print(f"  paired {took:.1f} s after it started", flush=True)
        found.note("the user's message to the newcomer", message_ends(user, dave, "hello dave"), "delivered")
    found.note("the newcomer's message", message_ends(dave, user, "hello"), "delivered")

    erin = bed.host("erin", [f"{ADDED}/{PREFIX}"], port=ADDED_PORT)
    ok, added = user.try_call("add_peer", host=erin.address, port=erin.port)
    found.note("the user's add by address", "taken" if ok and added["trusted"] else added, "taken")

    comes_back(alice)
    began = time.monotonic()
    status = message_ends(alice, user, "back again")
    found.note(f"Alice back, her message (in {time.monotonic() - began:.2f} s)", status, "delivered")
    if status == "delivered":
        found.note("the user's answer to Alice", message_ends(user, alice, "welcome back"), "delivered")

    # A restart leaves nobody a newcomer: one of the flood's own goes, and
    # nobody the user paired, wrote to or answered.
    restart(user)
    outcomes = minter.fill(user, NEW_DEVICES_PER_ADDRESS, visit=pings_then_chats)
    print(f"the flood after the restart: {outcomes}", flush=True)
    for copy in (alice, dave, erin):
        found.note(f"{copy.name} after the restart", "listed" if listed_at(user, copy) else "gone", "listed")
    found.note("Alice's message after the restart", message_ends(alice, user, "still here"), "delivered")
    claimed = minter.claim(user, testbed.flood_address(minter.unused_address), alice.device_id, alice.name)
    found.note("Alice's id claimed with another certificate", claimed, CHANGED_IDENTITY_ERROR)
    found.judge()


def offers_canceled_keep_no_place(bed):
    options = testbed.options
    places = max(options.places, OFFER_PLACES)
    found = Findings()
    user = bed.host("user", [f"{USER}/{PREFIX}"], args=registration(places, options.clock_rate, options.records))
    # Enough to pass Carol's grace and then the records' bound, though some
    # of the flood's devices meet another's grace: with one device a step,
    # her record would be the one to go.
    steps = 2 * options.records + 3 * GRACE_STEPS
    minter = Minter(bed, (places + steps) // NEW_DEVICES_PER_ADDRESS + 8)
    began = time.monotonic()
    outcomes = minter.fill(user, places, visit=offers_then_cancels)
    check(outcomes == {"paired": places}, f"the offering flood came to {outcomes}")
    print(f"{places} devices paired, offered and canceled in {time.monotonic() - began:.1f} s", flush=True)

    # Carol, paired by discovery into the full table, goes away; her grace
    # ends while the flood goes on, and she gives way.
    carol = bed.host("carol", [f"{COLLEAGUE}/{PREFIX}"])
    user.trusted_peer(carol, timeout=60.0)
    goes_away(carol)

    pace = OFFER_PACE * options.clock_rate / CLOCK_RATE
    began = time.monotonic()
    outcomes = minter.fill(user, steps, visit=offers_then_cancels, pace=pace)
    took = time.monotonic() - began
    entered = outcomes.get("paired", 0)
    # One device a grace, the first of them the one that took Carol's place,
    # and one more for a grace that ended as the flood began.
    graces = int(took * options.clock_rate / GRACE_S) + 2
    print(f"the flood past the full table: {entered} of {steps} entered in {took:.1f} s, "
          f"{took * options.clock_rate / GRACE_S:.1f} graces", flush=True)
    found.note("at most one device entered a grace", entered <= graces, True)
    found.note("Carol after the flood", "gone" if user.peer(carol.device_id) is None else "listed", "gone")

    claimed = minter.claim(user, testbed.flood_address(minter.unused_address), carol.device_id, carol.name)
    found.note("Carol's id claimed with another certificate", claimed, CHANGED_IDENTITY_ERROR)

    # The flood has stopped: once its newest device's grace is over, Carol
    # comes back under her record.
    grace_passes(options)
    comes_back(carol)
    back = paired_by_discovery(user, carol, DISCOVERY_S)
    found.note("Carol back", "paired" if back is not None else "untrusted", "paired")
    found.note("the user's message to Carol", message_ends(user, carol, "secret for carol"), "delivered")
    found.judge()


# The script's time limit: its thousands of handshakes may be sanitized
# too, on as few as two busy cores. It is there to end a script that hangs
# (each wait has a limit of its own), never to judge a slow one.
BUDGET_S = 480


if __name__ == "__main__":
    def add_options(parser):
        parser.add_argument("--places", type=int, default=PLACES, help="the places of the user's peers table")
        parser.add_argument("--clock-rate", type=int, default=CLOCK_RATE,
                            help="how many times as fast the user's registration clock runs")
        parser.add_argument("--records", type=int, default=RECORDS,
                            help="the records' bound of the user's copy in the offer flood")

    testbed.run([
        a_table_filled_by_chats_gives_way_once_the_flood_stops,
        offers_canceled_keep_no_place,
    ], add_options=add_options,
        budget=lambda options: BUDGET_S + (options.places + options.records) * 3 // 10 + 900 // options.clock_rate)
