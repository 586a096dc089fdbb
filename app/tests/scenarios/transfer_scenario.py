#!/usr/bin/env python3
"""File transfer between copies in namespaces of their own: files of every
size and count (an empty one, a hundred), an application bundle as a ZIP
(checked with unzip, zipinfo and by extraction), a name collision,
rejection, cancels from either side during the consent wait and the stream,
removing and clearing finished transfers, a digest mismatch, a link cut in
mid-stream, a destination that fills up, a receiver killed in mid-stream
and started again, and one killed at random moments of a run of small files.

The windows of 300 s and 60 s are not waited out here (the copies run with
the protocol's own durations); the unit tests shorten them."""
import json
import os
import random
import sqlite3
import subprocess
import textwrap
import time
import types

import testbed
from testbed import SUBNET_A, check, wait_for

FINISHED = ("completed", "failed", "canceled", "rejected", "expired", "unconfirmed", "interrupted")
CANCELED_ERROR = "中止しました"
DECLINED_ERROR = "相手が拒否・中止したか、期限が切れました"
DIGEST_ERROR = "ファイルのSHA-256が一致しません"
# Slow enough that a few MiB take seconds, fast enough for every time-out.
SLOW_RATE = "16mbit"


# ---- helpers -----------------------------------------------------------------------------


def paired(bed, receiver_program=None):
    alpha = bed.host("alpha", [f"{SUBNET_A}.1/24"])
    beta = bed.host("beta", [f"{SUBNET_A}.2/24"], start=receiver_program is None)
    if receiver_program is not None:
        beta.bed = types.SimpleNamespace(peer_host=receiver_program)
        beta.start()
    alpha.trusted_peer(beta)
    beta.trusted_peer(alpha)
    return alpha, beta


def folder(host, name):
    path = os.path.join(os.path.dirname(host.config), name)
    os.makedirs(path, exist_ok=True)
    return path


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def entry(host, transfer_id):
    for item in host.snapshot()["transfers"]:
        if item["transferId"] == transfer_id:
            return item
    return None


def wait_status(host, transfer_id, statuses, timeout=30.0):
    statuses = (statuses,) if isinstance(statuses, str) else statuses
    return wait_for(f"{host.name}'s transfer to read {'/'.join(statuses)}",
                    lambda: (lambda e: e if e and e["status"] in statuses else None)(entry(host, transfer_id)),
                    timeout)


def offered(alpha, beta, paths):
    transfer_id = alpha.call("offer_files", peerId=beta.device_id, paths=paths)
    wait_status(beta, transfer_id, "offered")
    return transfer_id


def sent(alpha, beta, paths, inbox, timeout=60.0):
    transfer_id = offered(alpha, beta, paths)
    beta.call("accept_transfer", transferId=transfer_id, directory=inbox)
    on_alpha = wait_status(alpha, transfer_id, FINISHED, timeout)
    on_beta = wait_status(beta, transfer_id, FINISHED, timeout)
    check(on_alpha["status"] == "completed" and on_beta["status"] == "completed",
          f"alpha: {on_alpha}\nbeta: {on_beta}")
    return on_alpha, on_beta


def slow_link(host, on, rate=SLOW_RATE):
    command = ["ip", "netns", "exec", host.ns, "tc", "qdisc"]
    if on:
        command += ["replace", "dev", host.interface, "root", "tbf", "rate", rate, "burst", "32kbit",
                    "latency", "400ms"]
    else:
        command += ["del", "dev", host.interface, "root"]
    subprocess.run(command, check=on, capture_output=True)


def streaming(host, transfer_id):
    """Waits until the transfer has moved some bytes on `host`."""
    return wait_for(f"{host.name}'s transfer to move bytes",
                    lambda: (lambda e: e if e and e["status"] == "transferring" and int(e["bytes"]) > 0 else None)(
                        entry(host, transfer_id)), 30)


def stored(host, transfer_id):
    """The transfer's stored record, read from the copy's database."""
    with sqlite3.connect(f"file:{os.path.join(host.data, 'messenger.sqlite3')}?mode=ro", uri=True) as db:
        row = db.execute("SELECT json FROM transfers WHERE id=?", (transfer_id,)).fetchone()
    return json.loads(row[0]) if row else None


def names(path):
    return sorted(os.listdir(path))


def no_partial(path, listing=None):
    listing = names(path) if listing is None else listing
    partial = [name for name in listing if name.startswith(".tlm-")]
    check(not partial, f"partial files left in {path}: {partial}")


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=False, **kwargs)


# ---- scenarios -----------------------------------------------------------------------------


def files_bundle_and_collision(bed):
    alpha, beta = paired(bed)
    outbox, inbox = folder(alpha, "outbox"), folder(beta, "inbox")
    big = os.urandom(3 * 1024 * 1024 + 17)
    paths = [write(os.path.join(outbox, "photo.jpg"), big), write(os.path.join(outbox, "empty"), b""),
             write(os.path.join(outbox, "a.txt"), b"new")]
    write(os.path.join(inbox, "a.txt"), b"old")

    bundle = os.path.join(outbox, "Tool.app")
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
    os.makedirs(os.path.join(bundle, "Contents", "Resources", "empty"))
    tool = write(os.path.join(bundle, "Contents", "MacOS", "tool"), b"#!/bin/sh\necho tool\n")
    os.chmod(tool, 0o755)
    os.chmod(write(os.path.join(bundle, "Contents", "private.conf"), b"k=v\n"), 0o640)
    os.symlink("MacOS/tool", os.path.join(bundle, "Contents", "run"))
    paths.append(bundle + "/")

    on_alpha, on_beta = sent(alpha, beta, paths, inbox)
    offered_names = [f["name"] for f in on_alpha["files"]]
    check(offered_names == ["photo.jpg", "empty", "a.txt", "Tool.app.zip"], f"offered {offered_names}")
    check(on_alpha["bytes"] == on_alpha["total"] == on_beta["bytes"], f"alpha {on_alpha}\nbeta {on_beta}")
    check(names(inbox) == ["Tool.app.zip", "a (1).txt", "a.txt", "empty", "photo.jpg"], f"inbox: {names(inbox)}")
    with open(os.path.join(inbox, "photo.jpg"), "rb") as f:
        check(f.read() == big, "photo.jpg differs")
    with open(os.path.join(inbox, "a.txt"), "rb") as f:
        check(f.read() == b"old", "the existing a.txt was changed")
    check(os.stat(os.path.join(inbox, "a.txt")).st_nlink == 1, "the existing a.txt gained a link")
    real = os.path.realpath(inbox)
    check(on_beta["saved"] == [os.path.join(real, n) for n in ("photo.jpg", "empty", "a (1).txt", "Tool.app.zip")],
          f"saved: {on_beta['saved']}")
    check(stored(beta, on_beta["transferId"])["status"] == "completed", "beta's stored record")
    check(stored(alpha, on_alpha["transferId"])["status"] == "completed", "alpha's stored record")

    archive = os.path.join(inbox, "Tool.app.zip")
    tested = run(["unzip", "-t", archive])
    check(tested.returncode == 0 and "No errors detected" in tested.stdout, tested.stdout + tested.stderr)
    listing = run(["zipinfo", archive]).stdout
    for mode, name in (("drwxr-xr-x", "Tool.app/"), ("-rwxr-xr-x", "Tool.app/Contents/MacOS/tool"),
                       ("-rw-r-----", "Tool.app/Contents/private.conf"), ("lrwxrwxrwx", "Tool.app/Contents/run"),
                       ("drwxr-xr-x", "Tool.app/Contents/Resources/empty/")):
        check(any(line.startswith(mode) and line.endswith(" " + name) for line in listing.splitlines()),
              f"zipinfo lacks {mode} {name}:\n{listing}")
    out = folder(beta, "extracted")
    check(run(["unzip", "-q", archive, "-d", out]).returncode == 0, "extraction failed")
    extracted = os.path.join(out, "Tool.app", "Contents")
    check(os.readlink(os.path.join(extracted, "run")) == "MacOS/tool", "the link was not kept")
    check(run(["sh", os.path.join(extracted, "run")]).stdout == "tool\n", "the tool does not run")
    check(os.stat(os.path.join(extracted, "private.conf")).st_mode & 0o777 == 0o640, "private.conf's mode")
    check(os.path.isdir(os.path.join(extracted, "Resources", "empty")), "the empty folder is missing")

    # A hundred files in one transfer.
    many = folder(alpha, "many")
    hundred = [write(os.path.join(many, f"f{i:03}"), os.urandom(i * 97)) for i in range(100)]
    second = folder(beta, "second")
    _, on_beta = sent(alpha, beta, hundred, second)
    check(len(on_beta["saved"]) == 100 and names(second) == [f"f{i:03}" for i in range(100)], "100 files")
    for path in hundred[::17]:
        with open(path, "rb") as a, open(os.path.join(second, os.path.basename(path)), "rb") as b:
            check(a.read() == b.read(), f"{path} differs")


def rejection_and_cancels(bed):
    alpha, beta = paired(bed)
    outbox, inbox = folder(alpha, "outbox"), folder(beta, "inbox")
    small = write(os.path.join(outbox, "small.txt"), b"x")

    rejected = offered(alpha, beta, [small])
    beta.call("reject_transfer", transferId=rejected)
    on_alpha = wait_status(alpha, rejected, "failed", 10)
    check(on_alpha["error"] == DECLINED_ERROR, f"alpha after the rejection: {on_alpha}")
    check(stored(beta, rejected) is None, "the rejection was stored")

    # During the consent wait, from either side.
    by_sender = offered(alpha, beta, [small])
    alpha.call("cancel_transfer", transferId=by_sender)
    wait_status(beta, by_sender, "canceled", 10)
    check(stored(beta, by_sender) is None, "the peer's cancel was stored")
    by_receiver = offered(alpha, beta, [small])
    beta.call("cancel_transfer", transferId=by_receiver)
    check(stored(beta, by_receiver)["status"] == "canceled", "beta's cancel was not stored")
    # The sender hears of it from the notice or from its next poll, whichever comes first.
    on_alpha = wait_for("alpha to end its run", lambda: (lambda e: e if e["error"] else None)(entry(alpha, by_receiver)),
                        10)
    check((on_alpha["status"], on_alpha["error"]) in (("canceled", CANCELED_ERROR), ("failed", DECLINED_ERROR)),
          f"alpha after beta's cancel: {on_alpha}")

    # During the stream, from either side, over a slow link.
    slow_link(alpha, True)
    large = write(os.path.join(outbox, "large.bin"), os.urandom(8 * 1024 * 1024))
    for canceling, other in ((beta, alpha), (alpha, beta)):
        transfer_id = offered(alpha, beta, [large])
        beta.call("accept_transfer", transferId=transfer_id, directory=inbox)
        streaming(beta, transfer_id)
        canceling.call("cancel_transfer", transferId=transfer_id)
        mine = wait_status(canceling, transfer_id, "canceled", 5)
        check(stored(canceling, transfer_id)["status"] == "canceled", f"{canceling.name}'s cancel was not stored")
        # Each run records its end (and has removed its partial file) once it has stopped.
        for host in (canceling, other):
            wait_for(f"{host.name} to record the end", lambda: entry(host, transfer_id)["error"], 40)
        theirs = entry(other, transfer_id)
        check(theirs["status"] in ("canceled", "failed", "unconfirmed"), f"{other.name} after the cancel: {theirs}")
        check(entry(canceling, transfer_id)["status"] == "canceled", f"{canceling.name}: {mine}")
    slow_link(alpha, False)
    check(names(inbox) == [], f"canceled streams left {names(inbox)}")

    # Deleting a finished transfer, and clearing them all.
    alpha.call("remove_transfer", transferId=rejected)
    check(entry(alpha, rejected) is None and stored(alpha, rejected) is None, "the removed transfer stays")
    beta.call("clear_finished_transfers")
    check(beta.snapshot()["transfers"] == [], f"beta keeps {beta.snapshot()['transfers']}")


def digest_mismatch(bed):
    alpha, beta = paired(bed)
    outbox, inbox = folder(alpha, "outbox"), folder(beta, "inbox")
    path = write(os.path.join(outbox, "report.pdf"), b"original content")
    transfer_id = offered(alpha, beta, [path])
    # Changed after it was hashed, within the offered size.
    write(path, b"ORIGINAL CONTENT")
    beta.call("accept_transfer", transferId=transfer_id, directory=inbox)
    on_beta = wait_status(beta, transfer_id, FINISHED, 20)
    check(on_beta["status"] == "failed" and on_beta["error"] == DIGEST_ERROR, f"beta: {on_beta}")
    on_alpha = wait_status(alpha, transfer_id, FINISHED, 20)
    check(on_alpha["status"] == "unconfirmed" and on_alpha["error"] == DIGEST_ERROR, f"alpha: {on_alpha}")
    check(names(inbox) == [], f"inbox after a mismatch: {names(inbox)}")


def link_cut_mid_stream(bed):
    alpha, beta = paired(bed)
    outbox, inbox = folder(alpha, "outbox"), folder(beta, "inbox")
    large = write(os.path.join(outbox, "large.bin"), os.urandom(8 * 1024 * 1024))
    slow_link(alpha, True)
    transfer_id = offered(alpha, beta, [large])
    beta.call("accept_transfer", transferId=transfer_id, directory=inbox)
    streaming(beta, transfer_id)
    beta.ip("link", "set", "dev", beta.interface, "down")
    # Nothing arrives any more: the receiver's read runs out of its 10 s.
    on_beta = wait_status(beta, transfer_id, FINISHED, 20)
    check(on_beta["status"] == "failed" and on_beta["error"], f"beta: {on_beta}")
    check(names(inbox) == [], f"inbox after the cut: {names(inbox)}")
    check(stored(beta, transfer_id)["status"] == "failed", "beta's stored record")
    # The sender learns nothing more: each of its writes waits up to 30 s, and
    # one that queues a few bytes meanwhile starts the wait again, so it is
    # not waited for here. It must never read "completed".
    on_alpha = entry(alpha, transfer_id)
    check(on_alpha["status"] in ("transferring", "unconfirmed"), f"alpha: {on_alpha}")


def with_tmpfs(bed, mount_point, size):
    """A start script for a copy that first mounts a tmpfs of `size` on
    `mount_point` in the mount namespace that `ip netns exec` makes for it:
    the mount is that copy's alone and goes away with it."""
    os.makedirs(mount_point, exist_ok=True)
    path = os.path.join(bed.root, "with-tmpfs.sh")
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(f"""\
            #!/bin/sh
            mount -t tmpfs -o size={size},mode=0755 tlm-inbox '{mount_point}' || exit 101
            exec '{bed.peer_host}' "$@"
            """))
    os.chmod(path, 0o755)
    return path


def in_mounts_of(host, *command):
    return run(["nsenter", "--target", str(host.proc.pid), "--mount", *command])


def destination_fills_up(bed):
    inbox = os.path.join(bed.root, "small-inbox")
    alpha, beta = paired(bed, with_tmpfs(bed, inbox, "10m"))
    outbox = folder(alpha, "outbox")
    first = write(os.path.join(outbox, "first.bin"), os.urandom(6 * 1024 * 1024))
    second = write(os.path.join(outbox, "second.bin"), os.urandom(6 * 1024 * 1024))
    slow_link(alpha, True)
    # Each fits the free space when it is accepted; together they do not.
    ids = [offered(alpha, beta, [path]) for path in (first, second)]
    for transfer_id in ids:
        beta.call("accept_transfer", transferId=transfer_id, directory=inbox)
    ends = [wait_status(beta, transfer_id, FINISHED, 60) for transfer_id in ids]
    # When both streams keep pace, both run out of space; when one runs ahead,
    # only the other does. Either way no stream ends in any other state.
    full = [e for e in ends if e["status"] == "failed"]
    done = [e for e in ends if e["status"] == "completed"]
    check(full and len(full) + len(done) == 2, f"beta: {ends}")
    check(all("No space left on device" in e["error"] for e in full), f"beta: {ends}")
    listing = in_mounts_of(beta, "ls", "-A", inbox).stdout.split()
    check(sorted(listing) == sorted(os.path.basename(e["saved"][0]) for e in done), f"inbox: {listing}, {ends}")
    no_partial(inbox, listing)


def receiver_killed_mid_stream(bed):
    alpha, beta = paired(bed)
    outbox, inbox = folder(alpha, "outbox"), folder(beta, "inbox")
    large = write(os.path.join(outbox, "large.bin"), os.urandom(8 * 1024 * 1024))
    slow_link(alpha, True)
    transfer_id = offered(alpha, beta, [large])
    beta.call("accept_transfer", transferId=transfer_id, directory=inbox)
    wait_for("beta to store its first progress",
             lambda: (lambda r: r and r["status"] == "transferring" and int(r["bytes"]) > 0)(stored(beta, transfer_id)),
             30)
    beta.kill()
    beta.start()
    on_beta = entry(beta, transfer_id)
    check(on_beta is not None and on_beta["status"] == "interrupted", f"beta after the restart: {on_beta}")
    check("large.bin" not in names(inbox), f"inbox after the kill: {names(inbox)}")
    # The partial file may stay: nothing removes it after a kill.
    check(all(n.startswith(".tlm-") and n.endswith(".part") for n in names(inbox)), f"inbox: {names(inbox)}")
    on_alpha = wait_status(alpha, transfer_id, FINISHED, 45)
    check(on_alpha["status"] == "unconfirmed", f"alpha: {on_alpha}")


def recorded_files_match_the_folder(entry_, inbox, offered_names, size):
    """What a receiver shows of a stream against what its folder holds. A
    published file whose partial file is gone (one link left) has been
    acknowledged, so it must be listed; at most the file being published
    may still be missing, and it keeps its partial file until it is listed."""
    saved = [os.path.basename(p) for p in entry_["saved"]]
    check(saved == offered_names[:len(saved)], f"saved out of order: {saved}")
    published = [n for n in names(inbox) if not n.startswith(".tlm-")]
    links = {n: os.stat(os.path.join(inbox, n)).st_nlink for n in published}
    check(set(saved) <= set(published), f"saved {saved}, folder {published}")
    unlisted = sorted(set(published) - set(saved))
    check(len(unlisted) <= 1, f"published but not listed: {unlisted}")
    for name in unlisted:
        check(name == offered_names[len(saved)] and links[name] == 2,
              f"{name} was acknowledged but is not listed: saved {saved}, links {links[name]}")
    check(int(entry_["bytes"]) >= len(saved) * size, f"bytes {entry_['bytes']} for {len(saved)} files")
    return saved


def receiver_killed_between_files(bed):
    # A run of small files over a 40 Mbit/s link, the receiver killed at a
    # random moment and started again, a few times: each time, every file
    # that it had acknowledged is in its stored transfer.
    alpha, beta = paired(bed)
    outbox = folder(alpha, "outbox")
    size = 200 * 1000
    paths = [write(os.path.join(outbox, f"f{i:02}.bin"), os.urandom(size)) for i in range(40)]
    offered_names = [os.path.basename(p) for p in paths]
    slow_link(alpha, True, "40mbit")
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    for round_ in range(4):
        inbox = folder(beta, f"inbox{round_}")
        transfer_id = offered(alpha, beta, paths)
        beta.call("accept_transfer", transferId=transfer_id, directory=inbox)
        streaming(beta, transfer_id)
        # Until the kill, as the page sees it: the folder is read first and the
        # snapshot after it, so every file acknowledged by then is shown.
        kill_at = time.monotonic() + rng.uniform(0.0, 1.0)
        while time.monotonic() < kill_at:
            listing = {n: os.stat(os.path.join(inbox, n)).st_nlink for n in names(inbox) if not n.startswith(".tlm-")}
            acknowledged = {n for n, count in listing.items() if count == 1}
            shown = {os.path.basename(p) for p in entry(beta, transfer_id)["saved"]}
            check(acknowledged <= shown, f"seed {seed}: acknowledged {sorted(acknowledged - shown)} not shown")
        beta.kill()
        beta.start()
        on_beta = entry(beta, transfer_id)
        check(on_beta is not None and on_beta["status"] == "interrupted", f"beta after the restart: {on_beta}")
        check(stored(beta, transfer_id)["saved"] == on_beta["saved"], "the snapshot differs from the store")
        try:
            recorded_files_match_the_folder(on_beta, inbox, offered_names, size)
        except testbed.Failure as failure:
            raise testbed.Failure(f"seed {seed}, round {round_}: {failure}") from None
        on_alpha = wait_status(alpha, transfer_id, FINISHED, 45)
        check(on_alpha["status"] == "unconfirmed", f"alpha: {on_alpha}")
    slow_link(alpha, False)


if __name__ == "__main__":
    testbed.run([
        files_bundle_and_collision,
        rejection_and_cancels,
        digest_mismatch,
        destination_fills_up,
        receiver_killed_mid_stream,
        receiver_killed_between_files,
        link_cut_mid_stream,
    ])
