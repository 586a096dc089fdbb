#!/usr/bin/env python3
"""The link speed check between copies in namespaces of their own: a full
check that leaves identical results on both devices, rejection, expiry,
cancels from either side in every phase, an interface that goes away during
the measurement, the exclusion of checks and file transfers both ways, and
descriptors and threads back to their counts after twenty checks.

The copies run with the protocol's own durations (1 s warm-up and 5 s
measurement per direction, 30 s to decide) but for the expiry pair, whose
time to decide is cut to a few seconds; it waits for its expiry while another
pair goes through the cancels."""
import json
import os
import subprocess
import threading
import time

import testbed
from testbed import SUBNET_A, check, wait_for

ACTIVE = ("offered", "accepted", "running")
GATE_ERROR = "速度チェックが終了してからファイル転送を開始してください"
TRANSFER_RUNNING_ERROR = "ファイル転送が終了してから測定してください"
EXPIRED_ERROR = "測定の待機・実行期限が切れました"
WAITING_LABEL = "承認状態の確認で通信に失敗しました: "
UPLOAD_LABEL = "依頼元から相手への速度測定で通信に失敗しました: "
# The name of the peer checks' reused threads, which stay once made.
CHECK_THREAD_NAME = "peer-check"
# The longest a check takes here: offer, polls, both directions and the ends.
CHECK_S = 25.0
# The expiry pair's time to decide, given to its peer-host as a test's duration.
OFFER_WINDOW_S = 3.0
SHORT_OFFER = ["--speed-timing", json.dumps({"offer": int(OFFER_WINDOW_S * 1000)})]
# Slow enough that a TLS connection takes a second or two and each latency
# echo tens of milliseconds, fast enough for every 10 s time-out.
SLOW_RATE = "64kbit"
SLOW_PEAK = "65kbit"


def view(host):
    return host.call("speed_snapshot")


def status(host):
    v = view(host)
    return v["status"] if v else None


def paired(bed, *names, short_offer=()):
    """Copies that trust each other; those named in `short_offer` get the short time to decide."""
    hosts = [bed.host(name, [f"{SUBNET_A}.{i + 1}/24"], args=SHORT_OFFER if name in short_offer else ())
             for i, name in enumerate(names)]
    for host in hosts:
        for other in hosts:
            if other is not host:
                host.trusted_peer(other)
    return hosts


def offer(requester, responder):
    """Starts a check; its id once the responder holds the offer."""
    check_id = requester.call("start_speed_check", peerId=responder.device_id)
    wait_for(f"{responder.name} to hold the offer",
             lambda: (lambda v: v and v["checkId"] == check_id and v["status"] == "offered")(view(responder)), 10)
    return check_id


def accepted(requester, responder):
    check_id = offer(requester, responder)
    responder.call("decide_speed_check", checkId=check_id, decision="accepted")
    return check_id


def wait_phase(host, phase, timeout=CHECK_S):
    return wait_for(f"{host.name} to reach {phase}",
                    lambda: (lambda v: v if v and v["status"] == "running" and v["phase"] == phase else None)(
                        view(host)), timeout, 0.005)


def wait_final(host, timeout=CHECK_S):
    return wait_for(f"{host.name}'s check to end",
                    lambda: (lambda v: v if v and v["status"] not in ACTIVE else None)(view(host)), timeout, 0.02)


def cancel(host, check_id):
    host.call("decide_speed_check", checkId=check_id, decision="canceled")


def slow_link(hosts, on):
    """Paces each host's sends on its LAN interface to a few kbit/s, every
    packet included (peakrate: no burst), or lifts that again. (The kernel
    here has no netem for a plain delay.)"""
    for host in hosts:
        command = ["ip", "netns", "exec", host.ns, "tc", "qdisc"]
        if on:
            command += ["replace", "dev", host.interface, "root", "tbf", "rate", SLOW_RATE, "burst", "1600",
                        "peakrate", SLOW_PEAK, "mtu", "1600", "limit", "200000"]
        else:
            command += ["del", "dev", host.interface, "root"]
        subprocess.run(command, check=on, capture_output=True)


# ---- scenarios -----------------------------------------------------------------------------


def full_check_and_rejection(bed):
    alpha, beta = paired(bed, "alpha", "beta")
    check(view(alpha) is None and view(beta) is None, "a speed check exists before the first one")

    check_id = offer(alpha, beta)
    incoming = view(beta)
    check(incoming["outgoing"] is False and incoming["peerId"] == alpha.device_id, f"beta holds {incoming}")
    beta.call("decide_speed_check", checkId=check_id, decision="rejected")
    ended = wait_final(alpha, 10)
    check(ended["status"] == "rejected" and ended["error"] is None, f"alpha's rejected check: {ended}")

    check_id = accepted(alpha, beta)
    on_alpha, on_beta = wait_final(alpha), wait_final(beta)
    for v in (on_alpha, on_beta):
        check(v["status"] == "completed" and v["error"] is None, f"a completed check: {v}")
        check(v["checkId"] == check_id and v["phase"] == "download", f"a completed check: {v}")
    for key in ("upload", "download", "latencyMs"):
        check(on_alpha[key] == on_beta[key], f"{key} differs: {on_alpha[key]} / {on_beta[key]}")
    for direction in ("upload", "download"):
        m = on_alpha[direction]
        check(m["complete"] is True and int(m["bytes"]) > 0 and m["seconds"] >= 5.0, f"{direction}: {m}")
        # The final report covers a full interval, so its rate is not zero.
        check(m["currentMbps"] > 0 and m["averageMbps"] > 0, f"{direction}: {m}")
    check(on_alpha["localAddress"] == on_beta["remoteAddress"], f"{on_alpha} / {on_beta}")
    check(on_beta["localAddress"] == f"{beta.address}:{beta.port}", f"beta's local address {on_beta['localAddress']}")
    check(on_alpha["localAddress"].startswith(alpha.address + ":"), f"alpha's local address {on_alpha['localAddress']}")
    # The final record stays until the next check replaces it.
    time.sleep(1.5)
    check(view(alpha) == on_alpha, "alpha's final record changed")


def cancel_in(requester, responder, phase, by_requester):
    """One check canceled by one side in `phase` (or, for the responder, just
    after its acceptance when the phase is "accepted"); the other side's run
    must end within a second once a stream exists, and end "canceled"."""
    canceler, other = (requester, responder) if by_requester else (responder, requester)
    if phase == "waiting":
        check_id = offer(requester, responder)
    else:
        check_id = accepted(requester, responder)
        if phase == "connecting":
            wait_for("the requester to connect",
                     lambda: (lambda v: v and v["phase"] == "connecting")(view(requester)), 20, 0.005)
        elif phase != "accepted":
            wait_phase(canceler, phase)
    started = time.monotonic()
    cancel(canceler, check_id)
    mine = view(canceler)
    check(mine["status"] == "canceled" and mine["error"] is None, f"{canceler.name} after its cancel: {mine}")
    expected_phase = "waiting" if phase == "accepted" else phase
    check(mine["phase"] == expected_phase, f"{canceler.name} canceled in {mine['phase']}, not {expected_phase}")
    streaming = phase not in ("waiting", "accepted", "connecting")
    wait_for(f"{other.name}'s run to end", lambda: status(other) not in ACTIVE, 1.0 if streaming else 8.0, 0.01)
    elapsed = time.monotonic() - started
    ended = wait_for(f"{other.name} to record the cancel",
                     lambda: (lambda v: v if v["status"] == "canceled" and v["error"] is None else None)(view(other)),
                     8.0)
    return elapsed, ended


def expiry_and_cancels_in_every_phase(bed):
    alpha, beta, gamma, delta = paired(bed, "alpha", "beta", "gamma", "delta", short_offer=("alpha", "beta"))

    # Nobody decides on beta: both records expire once the time to decide
    # has passed, the first reading after it ending them.
    expiry = {}

    def undecided():
        try:
            check_id = alpha.call("start_speed_check", peerId=beta.device_id)
            expiry["id"] = check_id
            expiry["alpha"] = wait_final(alpha, OFFER_WINDOW_S + 10)
            expiry["beta"] = wait_final(beta, OFFER_WINDOW_S + 10)
        except Exception as error:  # handed to the scenario's thread
            expiry["error"] = error

    waiter = threading.Thread(target=undecided)
    waiter.start()

    for phase in ("waiting", "uploadWarmup", "upload", "downloadWarmup", "download"):
        for by_requester in (True, False):
            cancel_in(gamma, delta, phase, by_requester)
    # Connecting and the echoes pass in milliseconds on a bare link; a slow
    # one stretches them to a second or more.
    cancel_in(gamma, delta, "accepted", False)
    slow_link([gamma, delta], True)
    try:
        cancel_in(gamma, delta, "connecting", True)
        for by_requester in (True, False):
            cancel_in(gamma, delta, "latency", by_requester)
    finally:
        slow_link([gamma, delta], False)

    waiter.join()
    if "error" in expiry:
        raise expiry["error"]
    for name in ("alpha", "beta"):
        v = expiry[name]
        check(v["checkId"] == expiry["id"] and v["status"] == "expired", f"{name}'s undecided check: {v}")
    check(expiry["beta"]["error"] == EXPIRED_ERROR, f"beta's expiry: {expiry['beta']}")


def interface_removed_during_the_measurement(bed):
    alpha, beta = paired(bed, "alpha", "beta")
    accepted(alpha, beta)
    wait_phase(beta, "upload")
    beta.ip("addr", "del", beta.addresses[0], "dev", beta.interface)
    # Beta's supervisor sees the address gone at its next tick and shuts the
    # stream down at once.
    on_beta = wait_final(beta, 2.5)
    check(on_beta["status"] == "failed" and on_beta["error"].startswith(UPLOAD_LABEL), f"beta: {on_beta}")
    # Nothing reaches alpha from an address that no longer exists: its run
    # ends by the 10 s time-out of its blocked write or read.
    on_alpha = wait_final(alpha, 13)
    check(on_alpha["status"] == "failed" and on_alpha["error"].startswith(UPLOAD_LABEL), f"alpha: {on_alpha}")


def checks_and_transfers_exclude_each_other(bed):
    alpha, beta = paired(bed, "alpha", "beta")
    outbox = os.path.join(os.path.dirname(alpha.config), "outbox")
    os.makedirs(outbox)
    path = os.path.join(outbox, "payload.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(65536))

    # A check runs: no file offer and no acceptance, on either device.
    check_id = accepted(alpha, beta)
    wait_phase(alpha, "uploadWarmup")
    for host, other in ((alpha, beta), (beta, alpha)):
        text = host.refused("offer_files", peerId=other.device_id, paths=[path])
        check(text == GATE_ERROR, f"{host.name}'s offer during a check: {text!r}")
    for host, other in ((alpha, beta), (beta, alpha)):
        text = host.refused("start_speed_check", peerId=other.device_id)
        check(text == GATE_ERROR, f"{host.name}'s second check: {text!r}")
    cancel(alpha, check_id)
    wait_for("beta to end the check", lambda: status(beta) not in ACTIVE, 5)

    # A transfer offered: no check from its sender, and its sender refuses the peer's.
    transfer_id = alpha.call("offer_files", peerId=beta.device_id, paths=[path])
    wait_for("the offer to reach beta",
             lambda: any(t["transferId"] == transfer_id for t in beta.snapshot()["transfers"]), 20)
    text = alpha.refused("start_speed_check", peerId=beta.device_id)
    check(text == TRANSFER_RUNNING_ERROR, f"alpha's check during its transfer: {text!r}")
    beta.call("start_speed_check", peerId=alpha.device_id)
    ended = wait_final(beta, 10)
    check(ended["status"] == "failed" and ended["error"] == WAITING_LABEL + TRANSFER_RUNNING_ERROR,
          f"beta's check against a sending alpha: {ended}")
    alpha.call("cancel_transfer", transferId=transfer_id)
    check_id = accepted(alpha, beta)
    cancel(beta, check_id)


def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return None


def process_counts(host):
    """Descriptors and threads, but the peer checks' reused threads, which stay once made."""
    pid = host.proc.pid
    with open(f"/proc/{pid}/comm", encoding="ascii") as f:
        check(f.read().strip() == "peer-host", f"pid {pid} is not the peer-host of {host.name}")
    threads = [tid for tid in os.listdir(f"/proc/{pid}/task") if thread_name(pid, tid) != CHECK_THREAD_NAME]
    return len(os.listdir(f"/proc/{pid}/fd")), len(threads)


def quiet_counts(host):
    """The lowest counts over a second: peer checks come and go on their own."""
    samples = []
    for _ in range(10):
        samples.append(process_counts(host))
        time.sleep(0.1)
    return min(s[0] for s in samples), min(s[1] for s in samples)


def descriptors_and_threads_after_twenty_checks(bed):
    alpha, beta = paired(bed, "alpha", "beta")
    before = {host.name: quiet_counts(host) for host in (alpha, beta)}
    for i in range(20):
        kind = i % 4
        if kind == 0:
            check_id = offer(alpha, beta)
            beta.call("decide_speed_check", checkId=check_id, decision="rejected")
        elif kind == 1:
            check_id = accepted(alpha, beta)
            cancel(beta, check_id)
        elif kind == 2:
            check_id = accepted(alpha, beta)
            wait_phase(alpha, "uploadWarmup")
            cancel(alpha, check_id)
        else:
            check_id = accepted(alpha, beta)
            wait_phase(beta, "upload")
            cancel(beta, check_id)
        wait_final(alpha, 10)
        wait_final(beta, 10)
    for host in (alpha, beta):
        fds, threads = before[host.name]
        wait_for(f"{host.name}'s descriptors and threads to return to {fds} and {threads}",
                 lambda: (lambda c: c[0] <= fds and c[1] <= threads)(process_counts(host)), 15, 0.1)


if __name__ == "__main__":
    testbed.run([
        full_check_and_rejection,
        expiry_and_cancels_in_every_phase,
        interface_removed_during_the_measurement,
        checks_and_transfers_exclude_each_other,
        descriptors_and_threads_after_twenty_checks,
    ])
