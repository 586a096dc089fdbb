#!/usr/bin/env python3
"""Benchmarks of the peer service through the real commands (not a test).

- Chat delivery between two copies in two namespaces: from "send_message"
  until the sender lists the message "delivered"; median and 95th percentile.
- "snapshot" of a copy that knows 1,000 peers, holds 500 transfers and
  1,000,000 stored messages; median and 95th percentile.
- Resident memory (VmRSS) of that copy while idle.

Every commit of the message store syncs, so the file system of the data
folders is printed with the figures. Run through bench/peer_service.sh, which
puts the whole run in a network namespace of its own.
"""
import argparse
import math
import os
import sqlite3
import statistics
import subprocess
import sys
import time
import uuid

import testbed
from testbed import SUBNET_A

CHAT_TARGET_MS = 10.0
SNAPSHOT_TARGET_MS = 20.0
WARM_UP_MESSAGES = 5
# Of each peer's stored messages, this many of the incoming ones are unread.
UNREAD_PER_PEER = 10


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def figures(values):
    return f"median {statistics.median(values):.2f} ms, p95 {percentile(values, 0.95):.2f} ms"


def file_system(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def delivery_ms(sender, receiver, text):
    """One message from "send_message" to "delivered" on the sender, watching
    the event lines so that no time is spent sleeping."""
    started = time.monotonic()
    message_id = sender.call("send_message", peerId=receiver.device_id, text=text)
    deadline = started + 30.0
    while time.monotonic() < deadline:
        seen = sender.events
        newest = sender.messages(receiver)[-1]
        if newest["messageId"] == message_id and newest["status"] == "delivered":
            return (time.monotonic() - started) * 1000.0
        sender.wait_event(seen, 0.05)
    raise testbed.Failure(f"message {message_id} was not delivered within 30 s")


def chat_delivery(bed, count):
    alpha = bed.host("alpha", [f"{SUBNET_A}.1/24"])
    beta = bed.host("beta", [f"{SUBNET_A}.2/24"])
    alpha.trusted_peer(beta)
    beta.trusted_peer(alpha)
    for i in range(WARM_UP_MESSAGES):
        delivery_ms(alpha, beta, f"warm-up {i}")
    times = [delivery_ms(alpha, beta, f"message {i}") for i in range(count)]
    verdict = "meets" if statistics.median(times) < CHAT_TARGET_MS else "MISSES"
    print(f"chat delivery, {count} messages between two namespaces: {figures(times)} "
          f"({verdict} the target median < {CHAT_TARGET_MS:g} ms)", flush=True)
    print(f"  data folders: {file_system(alpha.data)} ({alpha.data})", flush=True)


def fill_store(data_dir, peers, transfers, messages):
    """Writes peers, transfers and messages straight into a stopped copy's store."""
    db = sqlite3.connect(os.path.join(data_dir, "messenger.sqlite3"))
    peer_ids = [str(uuid.uuid4()) for _ in range(peers)]
    with db:
        # Any bytes do for a certificate that no connection ever presents;
        # port 1 on loopback refuses at once, so the checks of these offline
        # peers cost no waiting.
        db.executemany("INSERT INTO peers(id,name,host,port,certificate) VALUES(?,?,?,?,?)",
                       ((pid, f"peer {i:04d}", "127.0.0.1", 1, os.urandom(400)) for i, pid in enumerate(peer_ids)))
        db.executemany("INSERT INTO transfers(id,json) VALUES(?,?)", (
            (tid, '{"transferId":"%s","peerId":"%s","outgoing":%s,"files":[{"fileId":"%s","name":"report %d.pdf",'
                  '"size":"1048576","sha256":"%s"}],"status":"completed","bytes":"1048576","total":"1048576",'
                  '"error":null,"saved":[]}' % (tid, peer_ids[i % peers], "true" if i % 2 else "false",
                                                 uuid.uuid4(), i, "ab" * 32))
            for i, tid in ((i, str(uuid.uuid4())) for i in range(transfers))))
        per_peer = messages // peers
        now = int(time.time())

        def rows():
            for p, pid in enumerate(peer_ids):
                for k in range(per_peer):
                    incoming = k % 2 == 1
                    unread = 1 if incoming and k >= per_peer - 2 * UNREAD_PER_PEER else 0
                    yield (str(uuid.uuid4()), pid, 0 if incoming else 1, f"message {k} with peer {p}",
                           now - (per_peer - k), "delivered", unread)

        db.executemany("INSERT INTO messages(id,peer,outgoing,text,time,status,unread) VALUES(?,?,?,?,?,?,?)",
                       rows())
    counts = [db.execute(f"SELECT count(*) FROM {table}").fetchone()[0] for table in ("peers", "transfers",
                                                                                       "messages")]
    unread = db.execute("SELECT count(*) FROM messages WHERE unread=1").fetchone()[0]
    db.close()
    return counts, unread


def snapshot_ms(copy):
    """From writing the call to reading its whole answer line (before parsing it here)."""
    started = time.monotonic()
    line, arrived = copy.timed_reply(copy.send("snapshot", {}))
    if "ok" not in line:
        raise testbed.Failure(f"snapshot failed: {line}")
    return (arrived - started) * 1000.0, line["ok"]


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise testbed.Failure("no VmRSS")


def large_store(bed, calls, peers, transfers, messages, idle_s):
    store = bed.host("store")
    if store.stop() != 0:
        raise testbed.Failure("the copy did not exit cleanly before filling")
    started = time.monotonic()
    (n_peers, n_transfers, n_messages), unread = fill_store(store.data, peers, transfers, messages)
    print(f"  store filled in {time.monotonic() - started:.1f} s: {n_peers} peers, {n_transfers} transfers, "
          f"{n_messages} messages ({unread} unread)", flush=True)
    store.start()
    first, state = snapshot_ms(store)
    if len(state["peers"]) != n_peers + 1 or len(state["transfers"]) != n_transfers:
        raise testbed.Failure(f"snapshot lists {len(state['peers'])} peers, {len(state['transfers'])} transfers")
    times = [snapshot_ms(store)[0] for _ in range(calls)]
    verdict = "meets" if statistics.median(times) < SNAPSHOT_TARGET_MS else "MISSES"
    print(f"snapshot, {n_peers} peers, {n_transfers} transfers, {n_messages} messages, {calls} calls: "
          f"{figures(times)} ({verdict} the target median < {SNAPSHOT_TARGET_MS:g} ms; first call {first:.2f} ms)",
          flush=True)
    print(f"  data folder: {file_system(store.data)} ({store.data})", flush=True)

    # Idle: no calls for a while, only the service's own once-a-second work
    # and the reachability checks of the offline peers.
    time.sleep(idle_s)
    with open(f"/proc/{store.proc.pid}/comm", encoding="ascii") as f:
        name = f.read().strip()
    if name != "peer-host":
        raise testbed.Failure(f"process {store.proc.pid} is {name}, not peer-host")
    print(f"resident memory of an idle peer-host with {n_peers} peers (and the store above): "
          f"VmRSS {vm_rss_kb(store.proc.pid)} kB", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peer-host", required=True)
    parser.add_argument("--messages", type=int, default=200, help="chat messages timed")
    parser.add_argument("--snapshots", type=int, default=50, help="snapshot calls timed")
    parser.add_argument("--stored-messages", type=int, default=1_000_000)
    parser.add_argument("--idle", type=float, default=5.0, help="seconds without calls before VmRSS is read")
    options = parser.parse_args()
    reason = testbed.namespaces_unavailable()
    if reason:
        sys.exit(f"peer service benchmark: {reason}")
    for step in (lambda bed: chat_delivery(bed, options.messages),
                 lambda bed: large_store(bed, options.snapshots, 1000, 500, options.stored_messages, options.idle)):
        bed = testbed.Testbed(options.peer_host)
        try:
            step(bed)
        finally:
            bed.close()


if __name__ == "__main__":
    main()
