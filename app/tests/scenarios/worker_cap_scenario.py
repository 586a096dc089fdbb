#!/usr/bin/env python3
"""The 32-worker cap of the request server: while 32 connections are served,
the 33rd is closed at once; a served connection that never completes its
request is ended by the 20 s deadline, after which connections are served
again."""
import select
import subprocess
import time

import testbed
from testbed import check, closed_by_server, wait_for

WORKER_CAP = 32
# The overall deadline of a served connection until its request is read.
SERVED_DEADLINE_S = 20.0
# One byte this often keeps every read well inside the 10 s read time-out, so
# only the overall deadline can end these connections.
TRICKLE_EVERY_S = 4.0
# How late past the deadline a close may come on a loaded machine.
LATE_S = 4.0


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


def the_33rd_connection_is_refused_while_32_are_served(bed):
    # Loopback only and no known peers: no outgoing check or verification
    # takes a slot of the shared worker count.
    lone = bed.host("lone")
    check(len(lone.snapshot()["peers"]) == 1, "the copy knows peers")
    address = "127.0.0.1"
    served = {}
    try:
        for _ in range(WORKER_CAP):
            sock = lone.connect(address)
            sock.sendall(b"T")
            served[sock] = time.monotonic()
        wait_for("the listener to accept all 32", lambda: accept_queue(lone, address) == 0)
        readable, _, _ = select.select(list(served), [], [], 0.5)
        check(not readable, f"{len(readable)} of the first 32 connections were closed")

        extra = lone.connect(address)
        started = time.monotonic()
        check(closed_by_server(extra, 2.0), "the 33rd connection was not closed")
        check(time.monotonic() - started < 2.0, "the 33rd connection was not closed at once")
        extra.close()
        readable, _, _ = select.select(list(served), [], [], 0.2)
        check(not readable, "refusing the 33rd closed one of the 32")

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


if __name__ == "__main__":
    testbed.run([the_33rd_connection_is_refused_while_32_are_served])
