#!/usr/bin/env python3
"""Full disks: a copy whose configuration and data folders are on a small
file system that fills up while it chats, changes its settings and receives
files, and a destination folder on another that fills up during a stream.
Every change that is refused reports the system's own text; nothing that
was acknowledged before or during the shortage is lost; once space is freed
the same copy (no restart) stores, sends, receives and saves again. And a
data folder filled below the floor of free space that incoming chat keeps:
a peer's message is refused and nothing stored, while the copy's own
messages are still stored and sent; freed, the message is taken.

The script runs in a mount namespace of its own (the bed's tmpfs mounts are
seen by it and the copies it starts, by nothing else)."""
import contextlib
import errno
import json
import os
import signal
import sqlite3
import time

import testbed
from testbed import SUBNET_A, check, wait_for

testbed.with_private_mounts()

# SQLite's own text for SQLITE_FULL, and the system's for ENOSPC.
STORE_FULL = "database or disk is full"
NO_SPACE = os.strerror(errno.ENOSPC)
FINISHED = ("completed", "failed", "canceled", "rejected", "expired", "unconfirmed", "interrupted")
FIRST_BYTES = 2 * 1024 * 1024
LARGE_BYTES = 8 * 1024 * 1024
# The floor of free space below which a copy stores no incoming chat, for
# the small file systems here (the shipped floor is far above their size);
# 0 lets the store itself run out of space.
SMALL_FLOOR = 2 * 1024 * 1024
NO_FLOOR = ["--chat-space-floor", "0"]
# The room left on the full data folder's file system for the chat that fills it.
ROOM = 96 * 1024
# Messages of more than half a 4 KiB database page each take a page of their
# own, so marking this many of them read rewrites more pages than ROOM holds.
UNREAD_PAGES = ROOM // 4096 + 8
PAGE_OF_TEXT = 3000


def fill(folder, leave=0):
    """Writes a file into `folder` until its file system has no byte left,
    then gives back `leave` bytes; the path."""
    path = os.path.join(folder, "filler")
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(chunk)
        except OSError as error:
            check(error.errno == errno.ENOSPC, f"filling {folder}: {error}")
    # What is left after the last whole chunk, byte by byte.
    with open(path, "ab", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 512)
        except OSError:
            pass
    if leave:
        os.truncate(path, max(0, os.path.getsize(path) - leave))
    return path


def free(filler):
    os.unlink(filler)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def stored_messages(host):
    path = os.path.join(host.data, "messenger.sqlite3")
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT peer, outgoing, id, text, status FROM messages").fetchall()


def stored_transfer(host, transfer_id):
    path = os.path.join(host.data, "messenger.sqlite3")
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        row = db.execute("SELECT json FROM transfers WHERE id=?", (transfer_id,)).fetchone()
    return json.loads(row[0]) if row else None


def entry(host, transfer_id):
    for item in host.snapshot()["transfers"]:
        if item["transferId"] == transfer_id:
            return item
    return None


def finished(host, transfer_id, timeout=60):
    return wait_for(f"{host.name}'s transfer to end",
                    lambda: (lambda e: e if e and e["status"] in FINISHED else None)(entry(host, transfer_id)),
                    timeout)


def delivered_both_ways(alpha, beta, label):
    for sender, receiver in ((alpha, beta), (beta, alpha)):
        message_id = sender.call("send_message", peerId=receiver.device_id, text=f"{label} {sender.name}")
        check(sender.settled(receiver, message_id) == "delivered", f"{label}: {sender.name}'s message")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


@contextlib.contextmanager
def held_still(host):
    """`host`'s copy runs nothing while the block runs."""
    os.kill(host.proc.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(host.proc.pid, signal.SIGCONT)


def paired_with_small_state(bed, size, args):
    """alpha as usual, beta with its configuration and data folders on a tmpfs
    of `size`, started with the peer-host options `args`."""
    alpha = bed.host("alpha", [f"{SUBNET_A}.1/24"])
    beta = bed.host("beta", [f"{SUBNET_A}.2/24"], start=False, args=args)
    bed.tmpfs(os.path.dirname(beta.config), size)
    beta.write_settings()
    beta.start()
    alpha.trusted_peer(beta)
    beta.trusted_peer(alpha)
    return alpha, beta


def data_folder_fills_up(bed):
    alpha, beta = paired_with_small_state(bed, "6m", NO_FLOOR)
    delivered_both_ways(alpha, beta, "before")
    # A refused write leaves the room it got in the store's log for the next,
    # so which later write fits depends on how the chat's writes interleave:
    # beta's unread history from alpha spans more pages than the whole room,
    # and marking it read can never fit.
    unread = [alpha.call("send_message", peerId=beta.device_id, text=f"unread {i} " + "x" * PAGE_OF_TEXT)
              for i in range(UNREAD_PAGES)]
    for message_id in unread:
        check(alpha.settled(beta, message_id) == "delivered", f"alpha's unread {message_id}")
    settings_before = read_bytes(os.path.join(beta.config, "settings.json"))
    # Room for a few more messages, so that the disk fills during the chat.
    filler = fill(beta.data, leave=ROOM)

    # Chat both ways until the store refuses. A refused send says SQLite's
    # text; an answered one is stored; a message alpha saw delivered is in
    # beta's store, and one beta could not store is not acknowledged.
    answered, refused = {}, []
    to_beta = []
    for i in range(400):
        ok, value = beta.try_call("send_message", peerId=alpha.device_id, text=f"beta on a full disk {i}")
        if ok:
            answered[value] = f"beta on a full disk {i}"
        else:
            refused.append(value)
        to_beta.append(alpha.call("send_message", peerId=beta.device_id, text=f"alpha to a full disk {i}"))
        if refused and len(refused) >= 3:
            break
    check(refused and all(text == STORE_FULL for text in refused), f"beta's refusals: {refused[:3]}")
    to_beta_status = {m: alpha.settled(beta, m) for m in to_beta}
    check("unconfirmed" in to_beta_status.values(), f"beta acknowledged everything on a full disk: {to_beta_status}")

    # No settings change can be written: the system's text, the old file, no
    # temporary file, the old settings in memory. The store refuses with its own.
    settings_shown = beta.snapshot()["settings"]
    for command, args, refusal in (
            ("set_display_name", {"displayName": "ベータ満杯"}, NO_SPACE),
            ("set_presence", {"presence": "busy"}, NO_SPACE),
            ("save_settings", {"settings": settings_shown}, NO_SPACE),
            ("set_interface_enabled", {"name": "lo", "enabled": False}, NO_SPACE),
            ("mark_read", {"peerId": alpha.device_id}, STORE_FULL)):
        text = beta.refused(command, **args)
        check(text == refusal, f"{command} on a full disk: {text!r}")
        check(read_bytes(os.path.join(beta.config, "settings.json")) == settings_before, f"{command}: settings.json")
        check(sorted(os.listdir(beta.config)) == ["identity.json", "settings.json"], f"{os.listdir(beta.config)}")
        check(beta.snapshot()["settings"] == settings_shown, f"{command}: the refused change is in memory")

    # Files to beta while its store is full: beta acknowledges a file only
    # once it is in its stored transfer, so the stream ends with the store's
    # text; at most the file whose record was refused stays published unlisted.
    outbox = os.path.join(os.path.dirname(alpha.config), "outbox")
    inbox = os.path.join(os.path.dirname(alpha.config), "inbox-of-beta")
    os.makedirs(outbox)
    os.makedirs(inbox)
    paths = [write(os.path.join(outbox, f"f{i}.bin"), os.urandom(50_000)) for i in range(5)]
    transfer_id = alpha.call("offer_files", peerId=beta.device_id, paths=paths)
    wait_for("beta to list the offer", lambda: entry(beta, transfer_id), 20)
    ok, value = beta.try_call("accept_transfer", transferId=transfer_id, directory=inbox)
    stream = f"accept refused: {value}"
    if ok:
        on_beta = finished(beta, transfer_id)
        on_alpha = finished(alpha, transfer_id)
        published = {os.path.join(inbox, n) for n in os.listdir(inbox) if not n.startswith(".tlm-")}
        record = stored_transfer(beta, transfer_id) or {"status": None, "saved": []}
        if on_beta["status"] == "completed":
            check(record["status"] == "completed" and set(record["saved"]) == published,
                  f"beta completed, its store holds {record}")
        else:
            check(on_beta["error"] == STORE_FULL, f"beta's stream on a full disk: {on_beta}")
            check(on_alpha["status"] != "completed", f"alpha completed what beta could not store: {on_alpha}")
            check(set(record["saved"]) <= published and len(published - set(record["saved"])) <= 1,
                  f"beta published {sorted(published)}, its store lists {record['saved']}")
        stream = f"stream {on_beta['status']} ({on_beta['error']}) after {len(record['saved'])} stored files"
    else:
        check(value == STORE_FULL or NO_SPACE in value, f"accept_transfer on a full disk: {value!r}")

    # Space again: the same copy goes on.
    free(filler)
    for message_id in to_beta:
        if to_beta_status[message_id] != "delivered":
            alpha.call("retry_message", peerId=beta.device_id, messageId=message_id)
    for message_id in to_beta:
        check(alpha.settled(beta, message_id) == "delivered", f"alpha's {message_id} after space was freed")
    rows = stored_messages(beta)
    incoming = [r for r in rows if r[0] == alpha.device_id and r[1] == 0]
    ids = [r[2] for r in incoming]
    check(len(ids) == len(set(ids)), "beta stored a message twice")
    check(set(to_beta) <= set(ids), "beta lacks messages alpha saw delivered")
    outgoing = {r[2]: r[3] for r in rows if r[0] == alpha.device_id and r[1] == 1}
    for message_id, text in answered.items():
        check(outgoing.get(message_id) == text, f"beta lost its answered message {message_id}")
    delivered_both_ways(alpha, beta, "after")
    check(beta.call("set_display_name", displayName="ベータ")["displayName"] == "ベータ", "the name after")
    transfer_id = alpha.call("offer_files", peerId=beta.device_id, paths=paths)
    wait_for("beta to list the offer", lambda: (lambda e: e and e["status"] == "offered")(entry(beta, transfer_id)), 20)
    again = os.path.join(inbox, "again")
    os.makedirs(again)
    beta.call("accept_transfer", transferId=transfer_id, directory=again)
    on_beta = finished(beta, transfer_id)
    check(on_beta["status"] == "completed", f"beta after space was freed: {on_beta}")
    check(stored_transfer(beta, transfer_id)["status"] == "completed", "beta's stored record after space was freed")
    for path in paths:
        check(read_bytes(os.path.join(again, os.path.basename(path))) == read_bytes(path), f"{path} differs")
    print(f"full data folder: {len(answered)} sends stored and {len(refused)} refused with {STORE_FULL!r}; "
          f"{sum(s == 'delivered' for s in to_beta_status.values())} of {len(to_beta)} incoming acknowledged, "
          f"the rest sent again; {stream}", flush=True)


def data_folder_below_the_floor(bed):
    alpha, beta = paired_with_small_state(bed, "8m", ["--chat-space-floor", str(SMALL_FLOOR)])
    delivered_both_ways(alpha, beta, "before")
    stored_before = stored_messages(beta)
    check(beta.snapshot()["lowSpace"] is None, f"beta's snapshot above the floor: {beta.snapshot()['lowSpace']}")
    filler = fill(beta.data, leave=SMALL_FLOOR // 2)
    # Beta's user is told at once, before any peer writes, with the sizes as text.
    low = beta.snapshot()["lowSpace"]
    check(low is not None and set(low) == {"floor", "folder", "free"}, f"beta's snapshot below the floor: {low}")
    check(low["floor"] == str(SMALL_FLOOR) and low["folder"] == beta.data, f"beta's low space: {low}")
    check(low["free"].isdigit() and int(low["free"]) < SMALL_FLOOR, f"beta's free space: {low}")
    # Beta reads the free space at most once a second: past that, it reads it full.
    time.sleep(1.2)
    message_id = alpha.call("send_message", peerId=beta.device_id, text="below the floor")
    check(alpha.settled(beta, message_id) == "unconfirmed", "beta acknowledged a message below the floor")
    check(stored_messages(beta) == stored_before, "beta stored a message below the floor")
    # The floor holds what peers send, not what the user writes.
    own_id = beta.call("send_message", peerId=alpha.device_id, text="beta below the floor")
    check(beta.settled(alpha, own_id) == "delivered", "beta's own message below the floor")

    free(filler)
    check(beta.snapshot()["lowSpace"] is None, f"beta's snapshot once freed: {beta.snapshot()['lowSpace']}")
    time.sleep(1.2)
    alpha.call("retry_message", peerId=beta.device_id, messageId=message_id)
    check(alpha.settled(beta, message_id) == "delivered", "alpha's message once beta's space was freed")
    incoming = [r for r in stored_messages(beta) if r[0] == alpha.device_id and r[1] == 0]
    check([r[3] for r in incoming if r[2] == message_id] == ["below the floor"], f"beta's store: {incoming}")
    print(f"data folder below the floor: refused, then taken once freed; {len(incoming)} incoming stored", flush=True)


def destination_fills_up(bed):
    # Mounted before the copies start: each sees the mounts that exist then.
    inbox = bed.tmpfs(os.path.join(bed.root, "small-inbox"), "12m")
    alpha = bed.host("alpha", [f"{SUBNET_A}.1/24"])
    beta = bed.host("beta", [f"{SUBNET_A}.2/24"])
    alpha.trusted_peer(beta)
    beta.trusted_peer(alpha)
    outbox = os.path.join(os.path.dirname(alpha.config), "outbox")
    os.makedirs(outbox)
    first = write(os.path.join(outbox, "first.bin"), os.urandom(FIRST_BYTES))
    large = write(os.path.join(outbox, "large.bin"), os.urandom(LARGE_BYTES))

    transfer_id = alpha.call("offer_files", peerId=beta.device_id, paths=[first, large])
    wait_for("beta to list the offer", lambda: (lambda e: e and e["status"] == "offered")(entry(beta, transfer_id)), 20)
    # The space goes once the acceptance has found room for both files, and
    # runs out halfway through the large one: the sender is held still until
    # then, so that no speed of either copy lets the stream end first.
    with held_still(alpha):
        beta.call("accept_transfer", transferId=transfer_id, directory=inbox)
        filler = fill(inbox, leave=FIRST_BYTES + LARGE_BYTES // 2)
    on_beta = finished(beta, transfer_id)
    check(on_beta["status"] == "failed" and on_beta["error"] == NO_SPACE, f"beta: {on_beta}")
    check(stored_transfer(beta, transfer_id)["error"] == NO_SPACE, "beta's stored record")
    check(sorted(os.listdir(inbox)) == ["filler", "first.bin"], f"the inbox after the failure: {os.listdir(inbox)}")
    check(read_bytes(os.path.join(inbox, "first.bin")) == read_bytes(first), "first.bin differs")
    # Refused at acceptance while the folder still lacks the room: the copy's own words.
    transfer_id = alpha.call("offer_files", peerId=beta.device_id, paths=[large])
    wait_for("beta to list the offer", lambda: (lambda e: e and e["status"] == "offered")(entry(beta, transfer_id)), 20)
    text = beta.refused("accept_transfer", transferId=transfer_id, directory=inbox)
    check(text == "保存先の空き容量が不足しています", f"accept_transfer into a full folder: {text!r}")
    delivered_both_ways(alpha, beta, "while the inbox is full")

    free(filler)
    beta.call("accept_transfer", transferId=transfer_id, directory=inbox)
    on_beta = finished(beta, transfer_id)
    check(on_beta["status"] == "completed", f"beta after space was freed: {on_beta}")
    check(read_bytes(os.path.join(inbox, "large.bin")) == read_bytes(large), "large.bin differs")
    check(sorted(os.listdir(inbox)) == ["first.bin", "large.bin"], f"the inbox at the end: {os.listdir(inbox)}")


if __name__ == "__main__":
    testbed.run([data_folder_fills_up, data_folder_below_the_floor, destination_fills_up])
