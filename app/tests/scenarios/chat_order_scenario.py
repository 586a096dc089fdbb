#!/usr/bin/env python3
"""One sender's messages, sent call after call, are stored and listed at the
receiver in the order they were sent, back to back or a few milliseconds
apart; a receiver that was away for one message gets the later ones in order
once it is back, and the message sent again comes after them. Deliveries
whose first attempts raced one another would show them shuffled."""
import time

import testbed
from testbed import SUBNET_A, check, wait_for

# Seconds between one answered "send_message" and the next.
GAPS = (0.0, 0.005)
PER_ROW = 30


def statuses(sender, receiver):
    return {row["messageId"]: row["status"] for row in sender.messages(receiver) if row["outgoing"]}


def wait_ended(sender, receiver, ids, wanted="delivered", timeout=30.0):
    def ended():
        seen = statuses(sender, receiver)
        return all(seen.get(message_id) == wanted for message_id in ids)

    wait_for(f"{len(ids)} messages of {sender.name} to be {wanted}", ended, timeout)


def send_row(sender, receiver, texts, gap):
    ids = []
    for text in texts:
        ids.append(sender.call("send_message", peerId=receiver.device_id, text=text))
        if gap:
            time.sleep(gap)
    return ids


def last_texts(host, other, count):
    return [row["text"] for row in host.messages(other)][-count:]


def one_senders_messages_keep_their_order(bed):
    alpha = bed.host("alpha", [f"{SUBNET_A}.1/24"])
    beta = bed.host("beta", [f"{SUBNET_A}.2/24"])
    alpha.trusted_peer(beta)
    beta.trusted_peer(alpha)

    for gap in GAPS:
        texts = [f"gap {gap * 1000:g} ms, message {i + 1}" for i in range(PER_ROW)]
        ids = send_row(alpha, beta, texts, gap)
        wait_ended(alpha, beta, ids)
        check(last_texts(alpha, beta, PER_ROW) == texts, f"alpha lists its own messages out of order at {gap} s")
        received = last_texts(beta, alpha, PER_ROW)
        out_of_place = sum(1 for got, sent in zip(received, texts) if got != sent)
        check(received == texts, f"gap {gap} s: {out_of_place} of {PER_ROW} out of place at beta: {received}")

    # Away for the first message: it ends unconfirmed, and those sent once
    # beta is back arrive in order behind nothing.
    check(beta.stop() == 0, f"beta exited with {beta.exit_status}")
    missed = alpha.call("send_message", peerId=beta.device_id, text="while beta was away")
    wait_ended(alpha, beta, [missed], "unconfirmed")
    beta.start()
    later = [f"back, message {i + 1}" for i in range(10)]
    wait_ended(alpha, beta, send_row(alpha, beta, later, 0.0))
    check(last_texts(beta, alpha, len(later)) == later, f"beta's rows after its return: {last_texts(beta, alpha, 12)}")
    # Sent again, it takes a new turn behind them.
    alpha.call("retry_message", peerId=beta.device_id, messageId=missed)
    wait_ended(alpha, beta, [missed])
    check(last_texts(beta, alpha, len(later) + 1) == later + ["while beta was away"],
          f"beta's rows after the retry: {last_texts(beta, alpha, 12)}")


if __name__ == "__main__":
    testbed.run([one_senders_messages_keep_their_order])
