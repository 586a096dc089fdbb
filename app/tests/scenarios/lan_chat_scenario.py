#!/usr/bin/env python3
"""Two copies on one subnet find each other by broadcast, pair, chat both ways
with acknowledgement, and keep their history and pairing across a restart."""
import testbed
from testbed import SUBNET_A, check, wait_for

# Kept exactly as written on both sides: spaces, tabs, line breaks, Japanese
# text, and a message of exactly the 65,536-byte limit.
ALPHA_TEXTS = ["  こんにちは、ベータ  ", "two\nlines", "x" * 65536]
BETA_TEXTS = ["返信です", "\tindented\t"]


def message(sender, receiver, message_id):
    for entry in sender.messages(receiver):
        if entry["messageId"] == message_id:
            return entry
    return None


def wait_delivered(sender, receiver, message_id, timeout=30.0):
    return wait_for(f"{sender.name}'s message {message_id} to be delivered",
                    lambda: (lambda m: m if m and m["status"] == "delivered" else None)(
                        message(sender, receiver, message_id)), timeout)


def send_all(sender, receiver, texts):
    """Sends every text; the ids, in order, once each is delivered."""
    ids = [sender.call("send_message", peerId=receiver.device_id, text=text) for text in texts]
    for message_id in ids:
        entry = wait_delivered(sender, receiver, message_id)
        check(entry["outgoing"] is True and entry["peerId"] == receiver.device_id, f"sender's row: {entry}")
    return ids


def check_stored_once(receiver, sender, ids, texts):
    rows = receiver.messages(sender)
    for message_id, text in zip(ids, texts):
        copies = [row for row in rows if row["messageId"] == message_id]
        check(len(copies) == 1, f"{receiver.name} holds {len(copies)} copies of {message_id}")
        row = copies[0]
        check(row["text"] == text, f"{receiver.name} stored {row['text'][:40]!r} for {text[:40]!r}")
        check(row["outgoing"] is False and row["status"] == "delivered" and row["peerId"] == sender.device_id,
              f"{receiver.name}'s row: {dict(row, text=row['text'][:40])}")


def check_paired(host, other):
    entry = host.trusted_peer(other)
    check(entry["host"] == other.address and entry["port"] == other.port, f"{host.name} lists {entry}")
    check(entry["displayName"] == other.name, f"{host.name} lists {other.name} as {entry['displayName']!r}")


def discover_pair_chat_and_restart(bed):
    alpha = bed.host("alpha", [f"{SUBNET_A}.1/24"])
    beta = bed.host("beta", [f"{SUBNET_A}.2/24"])
    for copy in (alpha, beta):
        state = copy.snapshot()
        check(state["running"] is True, f"{copy.name} is not running: {state['interfaces']}")
        check({copy.address, "127.0.0.1"} <= copy.listening(state), f"{copy.name}: {state['interfaces']}")
        check(state["peers"][0]["deviceId"] == copy.device_id, f"{copy.name} does not list itself first")

    # Found by broadcast alone, paired by the verification that follows.
    check_paired(alpha, beta)
    check_paired(beta, alpha)

    to_beta = send_all(alpha, beta, ALPHA_TEXTS)
    to_alpha = send_all(beta, alpha, BETA_TEXTS)
    check_stored_once(beta, alpha, to_beta, ALPHA_TEXTS)
    check_stored_once(alpha, beta, to_alpha, BETA_TEXTS)
    check(beta.peer(alpha.device_id)["unread"] == len(ALPHA_TEXTS), "beta's unread count for alpha")

    # A restart on the same folders: same device, same peers, same history.
    before = [(m["messageId"], m["text"], m["status"], m["outgoing"]) for m in alpha.messages(beta)]
    check(alpha.stop() == 0, f"alpha exited with {alpha.exit_status}")
    alpha.start()
    state = alpha.snapshot()
    check(state["identity"]["deviceId"] == alpha.device_id, "alpha's device id changed across the restart")
    entry = alpha.peer(beta.device_id, state)
    check(entry is not None and entry["trusted"] and entry["host"] == beta.address,
          f"alpha lost beta across the restart: {entry}")
    after = [(m["messageId"], m["text"], m["status"], m["outgoing"]) for m in alpha.messages(beta)]
    check(after == before, "alpha's history changed across the restart")

    # The stored pairing still carries a conversation both ways.
    again = send_all(alpha, beta, ["after the restart"])
    check_stored_once(beta, alpha, again, ["after the restart"])
    back = send_all(beta, alpha, ["welcome back"])
    check_stored_once(alpha, beta, back, ["welcome back"])


if __name__ == "__main__":
    testbed.run([discover_pair_chat_and_restart])
