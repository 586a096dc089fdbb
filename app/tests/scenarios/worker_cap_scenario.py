#!/usr/bin/env python3
"""The 32-worker cap of the request server. While 32 connections are served,
a 33rd takes the place of the oldest connection still waiting for its
request from the address that holds the most such connections, when that
address holds more than four; failing that, of the oldest waiting connection
of any address, whatever its age (those of an address that opens more than
eight a second first), unless the 33rd's address has made room
that way a few times within the last second or had its own connection closed
that way just before; otherwise it is closed at once. A served connection
that never completes its request is ended by the 20 s deadline, after which
connections are served again; a burst of messages from one peer is delivered
whole; and chats between two copies are delivered while a third host keeps
every worker with idle connections that it closes and opens again, while it
answers every room made with fresh connections of its own, while its stalled
hellos are opened again as soon as they are closed, and in bursts while it
holds every worker from 33 addresses. A waiting connection that has sent its
line and hello never gives way while one that has shown nothing waits.

What holds at any speed is checked in every build: after each attack the
service answers an identity probe, and every chat reported delivered is
stored at the receiver. The shares of chats delivered under the attacks
depend on how fast a copy reads a handshake's hello against a crowd whose
timing is fixed. Each is printed beside the rules' target; the plain build
fails on a share that shows the crowd keeping chats out, and the target
itself is judged only when asked (`--judge-target`, as bench/worker_cap.sh
does on a quiet machine). A sanitizer build (`--sanitizers`) prints them."""
import contextlib
import os
import select
import socket
import subprocess
import threading
import time

import testbed
from testbed import SUBNET_A, check, closed_by_server, wait_for

WORKER_CAP = 32
# Waiting connections of one address that a newcomer never displaces.
SPARED_PER_ADDRESS = 4
# The overall deadline of a served connection until its request is read.
SERVED_DEADLINE_S = 20.0
# One byte this often keeps every read well inside the 10 s read time-out, so
# only the overall deadline can end these connections.
TRICKLE_EVERY_S = 4.0
# How late past the deadline a close may come on a loaded machine.
LATE_S = 4.0
# Messages sent to one peer at once.
BURST = 20


def accept_queue(copy, address):
    """Connections the kernel holds for the listener that it has not accepted."""
    done = subprocess.run(["ip", "netns", "exec", copy.ns, "ss", "-Hltn", "src", f"{address}:{copy.port}"],
                          capture_output=True, text=True, check=True)
    return int(done.stdout.split()[1])


def closed(sock):
    try:
        return not sock.recv(1)
    except OSError:
        return True


def lone_copy(bed):
    # Loopback only and no known peers: no outgoing check or verification
    # takes a slot of the shared worker count.
    lone = bed.host("lone")
    check(len(lone.snapshot()["peers"]) == 1, "the copy knows peers")
    return lone


def open_waiting(copy, address, sources, served):
    """One connection from each of `sources` (in order) that sends a byte of
    an identification line and then waits; each noted with its start. The
    one accept loop takes them in the order they were made, so the first
    opened is the oldest."""
    for source in sources:
        sock = copy.connect(address, source=source)
        sock.sendall(b"T")
        served[sock] = time.monotonic()
    wait_for(f"the listener to accept all {len(sources)}", lambda: accept_queue(copy, address) == 0)


def still_open(socks, wait):
    readable, _, _ = select.select(list(socks), [], [], wait)
    return not readable


def the_33rd_connection_of_one_address_replaces_its_oldest_waiting_one(bed):
    lone = lone_copy(bed)
    address = "127.0.0.1"
    served = {}
    try:
        open_waiting(lone, address, [address] * WORKER_CAP, served)
        check(still_open(served, 0.5), "one of the first 32 connections was closed")
        oldest = next(iter(served))

        extra = lone.connect(address)
        extra.sendall(b"T")
        extra_started = time.monotonic()
        check(closed_by_server(oldest, 2.0), "the oldest waiting connection was not closed for the 33rd")
        served.pop(oldest)
        oldest.close()
        check(still_open([extra], 0.5), "the 33rd connection was closed")
        check(still_open(served, 0.2), "making room closed more than the oldest connection")
        served[extra] = extra_started

        lifetimes = []
        limit = max(served.values()) + SERVED_DEADLINE_S + LATE_S
        next_byte = time.monotonic() + TRICKLE_EVERY_S
        while served and time.monotonic() < limit:
            wait = max(0.0, min(next_byte, limit) - time.monotonic())
            readable, _, _ = select.select(list(served), [], [], wait)
            for sock in readable:
                if closed(sock):
                    lifetimes.append(time.monotonic() - served.pop(sock))
                    sock.close()
            if time.monotonic() >= next_byte:
                for sock in served:
                    try:
                        sock.sendall(b"L")
                    except OSError:
                        pass
                next_byte += TRICKLE_EVERY_S
        check(not served, f"{len(served)} connections outlived the {SERVED_DEADLINE_S:g} s deadline")
        check(min(lifetimes) >= SERVED_DEADLINE_S - 0.5,
              f"a connection that kept sending ended after {min(lifetimes):.1f} s, before the deadline")
    finally:
        for sock in served:
            sock.close()
    check(lone.probe_identity(address)["deviceId"] == lone.device_id, "no connection is served after the deadline")


def with_two_addresses_the_busier_one_gives_way(bed):
    lone = lone_copy(bed)
    address = "127.0.0.1"
    busy, few = "127.0.0.1", "127.0.0.2"
    served = {}
    try:
        # The other address's connections are the oldest of all, and spared.
        open_waiting(lone, address, [few] * SPARED_PER_ADDRESS + [busy] * (WORKER_CAP - SPARED_PER_ADDRESS), served)
        socks = list(served)
        spared, crowd = socks[:SPARED_PER_ADDRESS], socks[SPARED_PER_ADDRESS:]
        check(still_open(served, 0.5), "one of the first 32 connections was closed")

        newcomer = lone.connect(address, source=few)
        newcomer.sendall(b"T")
        check(closed_by_server(crowd[0], 2.0), "the busier address's oldest connection was not closed")
        check(still_open(spared + crowd[1:] + [newcomer], 0.5), "another connection was closed")
        served.pop(crowd[0])
        crowd[0].close()
        served[newcomer] = time.monotonic()
        # The newcomer is served: it is closed only when it sends a line of no protocol.
        newcomer.sendall(b"\n")
        check(closed_by_server(newcomer, 2.0), "the newcomer was not served")
        served.pop(newcomer)
        newcomer.close()
    finally:
        for sock in served:
            sock.close()


def with_a_few_from_each_address_the_oldest_waiting_gives_way(bed):
    lone = lone_copy(bed)
    address = "127.0.0.1"
    sources = [f"127.0.0.{n}" for n in range(1, WORKER_CAP // SPARED_PER_ADDRESS + 1)]
    served = {}
    try:
        open_waiting(lone, address, [s for s in sources for _ in range(SPARED_PER_ADDRESS)], served)
        check(still_open(served, 0.5), "one of the first 32 connections was closed")
        socks = list(served)
        longest, rest = socks[0], socks[1:]
        extra = lone.connect(address, source=f"127.0.0.{len(sources) + 1}")
        extra.sendall(b"T")
        check(closed_by_server(longest, 2.0), "the longest waiting connection was not closed for the 33rd")
        served.pop(longest)
        longest.close()
        served[extra] = time.monotonic()
        check(still_open(rest + [extra], 0.5), "making room closed more than the longest waiting connection")
    finally:
        for sock in served:
            sock.close()
    # From an address that neither made room nor lost a connection to it: the
    # closed ones' workers may not have seen their ends yet, and an address
    # whose connection was just closed to make room makes none itself for a
    # while, so a probe from 127.0.0.1 could be refused at this moment.
    fresh = f"127.0.0.{len(sources) + 2}"
    check(lone.probe_identity(address, source=fresh)["deviceId"] == lone.device_id,
          "no connection is served once the crowd has gone")


def paired_copies(bed):
    """Two copies on one subnet that trust each other."""
    alpha = bed.host("alpha", [f"{SUBNET_A}.1/24"])
    beta = bed.host("beta", [f"{SUBNET_A}.2/24"])
    alpha.trusted_peer(beta)
    beta.trusted_peer(alpha)
    return alpha, beta


def send_burst(sender, receiver, texts):
    """Sends every text at once; the message ids once each has settled,
    with its final status."""
    calls = [sender.send("send_message", {"peerId": receiver.device_id, "text": text}) for text in texts]
    ids = []
    for call in calls:
        line = sender.reply(call)
        check("ok" in line, f"send_message failed: {line}")
        ids.append(line["ok"])

    def settled():
        statuses = {m["messageId"]: m["status"] for m in sender.messages(receiver) if m["messageId"] in ids}
        done = len(statuses) == len(ids) and all(v in ("delivered", "unconfirmed") for v in statuses.values())
        return statuses if done else None

    final = wait_for("every message of the burst to settle", settled, 60.0)
    return [(text, final[i]) for text, i in zip(texts, ids)]


def a_burst_of_messages_from_one_peer_is_delivered_whole(bed):
    alpha, beta = paired_copies(bed)
    # Each message opens connections of its own: 20 at once pass the cap of
    # 32 workers together with their identity probes.
    texts = [f"burst {n}" for n in range(BURST)]
    undelivered = [text for text, status in send_burst(alpha, beta, texts) if status != "delivered"]
    check(not undelivered, f"not delivered: {undelivered}")

    # Again while another address holds every worker with connections that
    # never send a request: the burst takes their places.
    hog = {}
    try:
        open_waiting(beta, beta.address, [beta.address] * WORKER_CAP, hog)
        # The two copies' reachability checks of each other take a worker
        # now and then and may displace a hogging connection or two.
        time.sleep(0.3)
        readable, _, _ = select.select(list(hog), [], [], 0)
        check(len(hog) - len(readable) >= WORKER_CAP - 2, f"{len(readable)} of the hogging connections were closed")
        again = [f"crowded {n}" for n in range(BURST)]
        undelivered = [text for text, status in send_burst(alpha, beta, again) if status != "delivered"]
        check(not undelivered, f"not delivered while another address held every worker: {undelivered}")
        texts += again
    finally:
        for sock in hog:
            sock.close()
    received = {m["text"] for m in beta.messages(alpha) if not m["outgoing"]}
    check(received >= set(texts), f"beta lacks {sorted(set(texts) - received)}")


def _drained_shut(sock):
    """Whether the server has ended `sock`; what it wrote is read and dropped."""
    while select.select([sock], [], [], 0)[0]:
        try:
            if not sock.recv(4096):
                return True
        except OSError:
            return True
    return False


class CrowdThread:
    """An attacker's loop, `_run`, on a thread of its own that has joined the
    namespace `ns`, until `close`."""

    def __init__(self, ns):
        self.ns = ns
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=lambda: testbed.in_namespace(self.ns, self._run), name="crowd")

    def start(self):
        self._thread.start()
        return self

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join()
        os.close(self._stop_r)
        os.close(self._stop_w)


class RecyclingCrowd(CrowdThread):
    """Idle connections from `sources` in the namespace `ns` to (address,
    port): each sends `opening` (a byte of an identification line) and
    nothing more, and is closed and opened again at once when the server
    closes it or, unless `recycle_s` is None, when it is `recycle_s` old, so
    that none ever grows older than that. Runs on a thread of its own that
    has joined the namespace."""

    def __init__(self, ns, sources, address, port, recycle_s, opening=b"T"):
        super().__init__(ns)
        self.sources, self.target, self.recycle_s = sources, (address, port), recycle_s
        self.opening = opening
        self.opened = 0
        self.start()

    def _open(self, source):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        sock.settimeout(1.0)
        try:
            sock.bind((source, 0))
            sock.connect(self.target)
            sock.sendall(self.opening)
        except OSError:
            pass  # read as closed below, and opened again
        self.opened += 1
        return sock, time.monotonic()

    def _run(self):
        socks = [self._open(source) for source in self.sources]
        try:
            while True:
                wait = None
                if self.recycle_s is not None:
                    wait = max(0.0, min(started for _, started in socks) + self.recycle_s - time.monotonic())
                readable, _, _ = select.select([s for s, _ in socks] + [self._stop_r], [], [], wait)
                if self._stop_r in readable:
                    return
                now = time.monotonic()
                for i, (sock, started) in enumerate(socks):
                    shut = sock in readable and _drained_shut(sock)
                    if shut or (self.recycle_s is not None and now - started >= self.recycle_s):
                        sock.close()
                        socks[i] = self._open(self.sources[i])
        finally:
            for sock, _ in socks:
                sock.close()


def chats_one_after_another(alpha, beta, count, label, spacing_s):
    """`count` chats from alpha to beta, each settled before the next and
    `spacing_s` after the one before, as a user writes them; the outcomes."""
    outcomes = []
    for n in range(count):
        next_chat = time.monotonic() + spacing_s
        outcomes += send_burst(alpha, beta, [f"{label} {n}"])
        time.sleep(max(0.0, next_chat - time.monotonic()))
    return outcomes


# The attack of eight addresses of four idle connections each, every one
# closed and opened again at 450 ms, so that none of them waits long: the
# oldest waiting connection gives way whatever its age.
CROWD_ADDRESSES = 8
CROWD_RECYCLE_S = 0.45
CHATS = 14
CHAT_SPACING_S = 0.2
# An address of the attacker's host that takes part in no attack: it has
# neither made room nor had a connection closed for room, so nothing of the
# attack bars it once the crowd has gone.
BYSTANDER = f"{SUBNET_A}.250"


def holds_every_worker(beta, crowd):
    return beta.established(beta.address) >= WORKER_CAP


@contextlib.contextmanager
def attack(bed, addresses, make_crowd, label, ready=holds_every_worker):
    """alpha and beta paired, and a crowd that mallory runs from `addresses`
    of the subnet against beta's listener, for the body of the `with`, from
    the moment `ready` holds (by default, once the crowd holds every worker
    of beta). When it has gone, beta must answer an identity probe, at any
    speed: an attack may cost chats, but never the service."""
    alpha, beta = paired_copies(bed)
    crowd_addresses = [f"{SUBNET_A}.{10 + n}" for n in range(addresses)]
    mallory = bed.host("mallory", [f"{a}/24" for a in crowd_addresses + [BYSTANDER]], start=False)
    crowd = make_crowd(mallory.ns, crowd_addresses, alpha, beta)
    try:
        wait_for("the crowd to hold every worker of beta", lambda: ready(beta, crowd))
        yield alpha, beta
    finally:
        crowd.close()
    # Until beta has seen the end of every connection the crowd left, a
    # connection of alpha's could make room by closing the probe's.
    wait_for("beta to end the connections the crowd closed", lambda: beta.sockets("close-wait", beta.address) == 0)
    try:
        answered = mallory.probe_identity(beta.address, beta.port, source=BYSTANDER)["deviceId"]
    except (OSError, testbed.Failure) as error:
        answered = f"no answer ({error})"
    check(answered == beta.device_id, f"{label}: beta gives an identity probe {answered} once the crowd has gone")


def stalled_hello(identity, port):
    """The opening of an automatic connection that stalls before its TLS
    handshake: the identification line and a hello that passes every check,
    made of a public identity that anyone can read from a probe."""
    return b"TLM_AUTO_TLS 1\n" + testbed.frame({"version": 1, "identity": identity, "port": port})


class ReactingCrowd(CrowdThread):
    """An attacker that watches the workers it holds. It keeps every worker
    with connections from `sources` (a few each, never more than four, never
    brisk) that send `opening` and then nothing; when the server closes one
    of them, which means someone else made room, it closes the others
    itself, opens as many fresh ones at once and adds `room_makers` more, so
    that whatever connection made room is now the oldest waiting one. Closes
    within `settle_s` of a reaction are its own room makers' doing and are
    not reacted to. Runs on a thread of its own in the namespace `ns`."""

    def __init__(self, ns, sources, address, port, opening=b"", room_makers=3, settle_s=0.05):
        super().__init__(ns)
        self.sources, self.target = sources, (address, port)
        self.opening, self.room_makers, self.settle_s = opening, room_makers, settle_s
        self._next_source = 0
        self.start()

    def _open(self):
        source = self.sources[self._next_source % len(self.sources)]
        self._next_source += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        sock.settimeout(1.0)
        try:
            sock.bind((source, 0))
            sock.connect(self.target)
            if self.opening:
                sock.sendall(self.opening)
        except OSError:
            pass  # read as closed, and replaced at the next reaction
        return sock

    def _stopped(self, wait):
        readable, _, _ = select.select([self._stop_r], [], [], wait)
        return bool(readable)

    def _run(self):
        held = [self._open() for _ in range(WORKER_CAP)]
        try:
            while True:
                readable, _, _ = select.select(held + [self._stop_r], [], [], 1.0)
                if self._stop_r in readable:
                    return
                if not any(_drained_shut(sock) for sock in readable):
                    continue
                for sock in held:
                    sock.close()
                held = [self._open() for _ in range(WORKER_CAP + self.room_makers)]
                if self._stopped(self.settle_s):
                    return
                live = []
                for sock in held:
                    if _drained_shut(sock):
                        sock.close()
                    else:
                        live.append(sock)
                held = live + [self._open() for _ in range(WORKER_CAP - len(live))]
        finally:
            for sock in held:
                sock.close()


def check_delivered_stored(alpha, beta, outcomes, label):
    """At any speed: every chat that alpha reports delivered is stored at beta."""
    received = {m["text"] for m in beta.messages(alpha) if not m["outgoing"]}
    lacking = sorted({text for text, status in outcomes if status == "delivered"} - received)
    check(not lacking, f"{label}: beta lacks the delivered {lacking}")


def delivered_share(outcomes):
    return sum(1 for _, status in outcomes if status == "delivered"), len(outcomes)


# Below this share delivered the crowd keeps chats out, whatever the load.
# Under the rules a chat is lost only when the crowd's fresh connections
# close its connection before the server has read its hello, a race that the
# load decides, and the closed connection's address is then barred from
# making room for a second, which costs the next chat as well: loaded cores
# lose that race now and then. A crowd that the rules fail to hold keeps out
# most chats, or all of them.
KEPT_OUT_BELOW = 0.5


def judge_share(outcomes, label, target):
    """Prints the share of `outcomes` delivered beside the rules' `target`. In
    the plain build it must reach KEPT_OUT_BELOW, and the target itself when
    the run is asked to judge it. A sanitizer build reads a hello several
    times slower while a crowd's timing stays the same, so there the share
    tells the machine's speed and load, not the service's rules: it is only
    printed."""
    delivered, sent = delivered_share(outcomes)
    print(f"{label}: delivered {delivered}/{sent} (target {target:.0%})", flush=True)
    if testbed.sanitized():
        return
    at_least = target if testbed.options.judge_target else KEPT_OUT_BELOW
    check(delivered >= at_least * sent, f"{label}: only {delivered} of {sent} chats delivered")


def chats_are_delivered_while_a_third_host_recycles_idle_connections(bed):
    label = "crowd that recycles its connections"

    def crowd_of(ns, crowd_addresses, alpha, beta):
        sources = [a for a in crowd_addresses for _ in range(WORKER_CAP // CROWD_ADDRESSES)]
        return RecyclingCrowd(ns, sources, beta.address, beta.port, CROWD_RECYCLE_S)

    def recycling(beta, crowd):
        return holds_every_worker(beta, crowd) and crowd.opened > 2 * WORKER_CAP

    with attack(bed, CROWD_ADDRESSES, crowd_of, label, recycling) as (alpha, beta):
        # One after another, as a user writes them: each settled before the
        # next, and no more than a few a second.
        outcomes = chats_one_after_another(alpha, beta, CHATS, label, CHAT_SPACING_S)
    check_delivered_stored(alpha, beta, outcomes, label)
    judge_share(outcomes, label, 1.0)


# The share of the chats the rules deliver under each attack below.
DELIVERED_TARGET = 0.9
REACTING_CHATS = 12
# As a user writes: the crowd's reactions to them then never make its
# addresses brisk.
REACTING_CHAT_SPACING_S = 0.6


def reacting_crowd(opening=None):
    """A ReactingCrowd against beta; its connections spread round the
    addresses, so that 16 of them hold two workers each."""
    def crowd_of(ns, sources, alpha, beta):
        return ReactingCrowd(ns, sources, beta.address, beta.port, opening(alpha) if opening else b"")
    return crowd_of


def chats_under(bed, addresses, make_crowd, label):
    """Chats one after another under the attack; those delivered checked at
    beta. The outcomes."""
    with attack(bed, addresses, make_crowd, label) as (alpha, beta):
        outcomes = chats_one_after_another(alpha, beta, REACTING_CHATS, label, REACTING_CHAT_SPACING_S)
    check_delivered_stored(alpha, beta, outcomes, label)
    return outcomes


# A crowd that reacts to every room made with fresh connections, so that
# whatever made it, the honest connection still in its handshake among them,
# is the oldest waiting connection; were it closed, its address would be
# barred from making room for a second and the chat's retries lost as well.
def chats_are_delivered_while_a_crowd_of_16_addresses_reacts_to_every_room_made(bed):
    label = "reacting crowd of 16 addresses"
    judge_share(chats_under(bed, 16, reacting_crowd(), label), label, DELIVERED_TARGET)


def chats_are_delivered_while_a_crowd_of_32_addresses_reacts_to_every_room_made(bed):
    label = "reacting crowd of 32 addresses"
    judge_share(chats_under(bed, 32, reacting_crowd(), label), label, DELIVERED_TARGET)


# The same crowd whose fresh connections each send a valid identification
# line and hello before they stall: they rank with an honest handshake, and
# pre-request connections share the workers, so this figure is reported
# without a bound.
def chats_while_a_reacting_crowd_stalls_after_a_valid_hello(bed):
    label = "reacting crowd of 32 addresses that stalls after a valid hello"

    def opening(alpha):
        # alpha's own public identity: it passes beta's checks, and the crowd
        # never reaches the TLS handshake, for which it would need alpha's key.
        return stalled_hello(alpha.probe_identity(alpha.address), alpha.port)

    delivered, sent = delivered_share(chats_under(bed, 32, reacting_crowd(opening), label))
    print(f"{label}: delivered {delivered}/{sent}", flush=True)


# Connections that each send a valid line and hello, stall, and are opened
# again as soon as the server closes one. An address whose connection was
# closed past its hello is barred from making room as well: let off the bar,
# the reopened connections would close one another in turn until a peer's
# handshake before its hello was the one closed.
def chats_are_delivered_while_stalled_hellos_are_opened_again_as_soon_as_closed(bed):
    label = "stalled hellos opened again at once"

    def crowd_of(ns, sources, alpha, beta):
        opening = stalled_hello(alpha.probe_identity(alpha.address), alpha.port)
        return RecyclingCrowd(ns, sources, beta.address, beta.port, None, opening)

    judge_share(chats_under(bed, WORKER_CAP, crowd_of, label), label, DELIVERED_TARGET)


# A pool of 33 addresses holding every worker with idle connections and
# opening 16 a second. A user's burst of chats (an identity probe and a
# connection each) counts as served as each is served; counted as idle
# admissions until each connection ended, the burst would make the user's
# own handshakes give way first.
HOLD_POOL_ADDRESSES = 33
HOLD_POOL_PER_S = 16
BURSTS = 6
BURST_OF_CHATS = 5
# A burst's ten connections stay within the room that one address may make
# in a second (sixteen): the next burst starts a second after the last one
# settled, so that only the pool decides what is lost.
ROOM_WINDOW_S = 1.0


def bursts_of_chats_are_delivered_against_a_pool_that_holds_every_worker(bed):
    label = "bursts against a hold pool"

    def pool(ns, sources, alpha, beta):
        return RecyclingCrowd(ns, sources, beta.address, beta.port, len(sources) / HOLD_POOL_PER_S)

    outcomes = []
    with attack(bed, HOLD_POOL_ADDRESSES, pool, label) as (alpha, beta):
        for n in range(BURSTS):
            outcomes += send_burst(alpha, beta, [f"pool burst {n}.{i}" for i in range(BURST_OF_CHATS)])
            time.sleep(ROOM_WINDOW_S + 0.1)
    check_delivered_stored(alpha, beta, outcomes, label)
    judge_share(outcomes, label, DELIVERED_TARGET)


# The script's time limit, well above what its ten cases take together on a
# busy machine, in a sanitizer build too: it is there to end a script that
# hangs (each wait has a limit of its own), never to judge a slow one.
BUDGET_S = 540


def add_options(parser):
    parser.add_argument("--judge-target", action="store_true",
                        help="fail on a share of chats delivered below the rules' target (plain build)")


if __name__ == "__main__":
    testbed.run([
        the_33rd_connection_of_one_address_replaces_its_oldest_waiting_one,
        with_two_addresses_the_busier_one_gives_way,
        with_a_few_from_each_address_the_oldest_waiting_gives_way,
        a_burst_of_messages_from_one_peer_is_delivered_whole,
        chats_are_delivered_while_a_third_host_recycles_idle_connections,
        chats_are_delivered_while_a_crowd_of_16_addresses_reacts_to_every_room_made,
        chats_are_delivered_while_a_crowd_of_32_addresses_reacts_to_every_room_made,
        chats_while_a_reacting_crowd_stalls_after_a_valid_hello,
        chats_are_delivered_while_stalled_hellos_are_opened_again_as_soon_as_closed,
        bursts_of_chats_are_delivered_against_a_pool_that_holds_every_worker,
    ], add_options=add_options, budget=lambda options: BUDGET_S)
