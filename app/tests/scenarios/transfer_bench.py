#!/usr/bin/env python3
"""Benchmarks of file transfer through the real commands (not a test).

Two copies in two namespaces joined by one veth pair (no bridge); the
receiver saves into a tmpfs of its own. Each figure is printed beside the
tool it is measured against, with the target:

- 1 GiB over the unshaped pair: stream goodput (bytes over the time from
  "transferring" to "completed" on the sender) against `scp` of the same file
  over the same pair into a tmpfs (target: at least 2.5 times) and against
  one bare TLS 1.3 stream of the same size between the same namespaces
  (`tls-floor`, the ceiling of one encrypted connection; target: at least
  0.9 times, medians of five runs each), and the
  preparation (from "offer_files" to "offered": hashing the file) against
  `openssl dgst -sha256` of the file (target: at least 0.9 times its speed).
- The same over the pair shaped to 1 Gbit/s with tbf: goodput against
  `iperf3` on the shaped pair (target: at least 0.97 times).
- 100 files of 1 MiB against one file of 100 MiB, "transferring" to
  "completed" (target: at most 1.5 times the time), and what one file of
  the hundred costs: its share of the time, and its share of the time over
  the single file's (`--many-files-only` runs this comparison alone). Beside
  it, the steps each file must take measured alone on the same folders and
  link (`file-steps` and a `tls-floor` ping): the full data flush, the stored
  `saved` change (and its record's serialising), the header's round trip;
  what they leave of the extra time, and the ratio they alone would make.
- The receiver's resident memory (VmRSS, sampled every 20 ms) while a 4 GiB
  file streams (target: under 64 MiB).

Source files are sparse (the kernel reads them as zeros without touching a
disk), so every tool reads the same bytes at memory speed. Each comparison
takes the best of a few runs on both sides: the machine's other load moves
single runs by tens of percent. Run through
bench/transfer.sh, which puts the whole run in a network namespace of its own.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import types

import statistics

import testbed
import tls_floor
from testbed import check, wait_for

MIB = 1 << 20
GIB = 1 << 30
SENDER_ADDRESS = "198.51.100.1"
RECEIVER_ADDRESS = "198.51.100.2"
SSH_PORT = 2222
IPERF_PORT = 5201
POLL_S = 0.005
GOODPUT_VS_SCP = 2.5
PREPARATION_VS_OPENSSL = 0.9
SHAPED_VS_IPERF = 0.97
GOODPUT_VS_TLS_FLOOR = 0.9
MANY_FILES_RATIO = 1.5
RSS_LIMIT_MIB = 64


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def mb_per_s(size, seconds):
    return size / seconds / 1e6


def verdict(ok):
    return "ok" if ok else "MISSED"


class Pair:
    """Sender and receiver namespaces joined by one veth pair."""

    def __init__(self, bed, peer_host):
        self.bed = bed
        self.send_ns = bed._namespace("send")
        self.recv_ns = bed._namespace("recv")
        self.send_if = f"{bed.prefix}s"
        self.recv_if = f"{bed.prefix}r"
        testbed.ip("link", "add", self.send_if, "type", "veth", "peer", "name", self.recv_if, "netns",
                   self.recv_ns, ns=self.send_ns)
        for ns, interface, address in ((self.send_ns, self.send_if, SENDER_ADDRESS),
                                       (self.recv_ns, self.recv_if, RECEIVER_ADDRESS)):
            testbed.ip("addr", "add", f"{address}/24", "brd", "+", "dev", interface, ns=ns)
            testbed.ip("link", "set", interface, "up", ns=ns)
        self.inbox = os.path.join(bed.root, "inbox")
        os.makedirs(self.inbox)
        self.sender = self._host("sender", self.send_ns, self.send_if, SENDER_ADDRESS, peer_host)
        self.receiver = self._host("receiver", self.recv_ns, self.recv_if, RECEIVER_ADDRESS,
                                   self._tmpfs_wrapper(peer_host, self.inbox, "12g"))
        self.sender.trusted_peer(self.receiver)
        self.receiver.trusted_peer(self.sender)

    def _tmpfs_wrapper(self, program, folder, size):
        """A start script that mounts a tmpfs on `folder` inside the mount
        namespace that `ip netns exec` makes for the copy, then runs it: the
        mount is the copy's alone and goes away with it."""
        path = os.path.join(self.bed.root, "with-tmpfs.sh")
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(f"""\
                #!/bin/sh
                mount -t tmpfs -o size={size},mode=0755 tlm-bench '{folder}' || exit 101
                exec '{os.path.abspath(program)}' "$@"
                """))
        os.chmod(path, 0o755)
        return path

    def _host(self, name, ns, interface, address, program):
        folder = os.path.join(self.bed.root, name)
        host = testbed.Host(types.SimpleNamespace(peer_host=program), name, ns, interface, [f"{address}/24"],
                            folder, testbed.DEFAULT_PORT)
        host.write_settings()
        self.bed.hosts.append(host)
        return host.start()

    def shape(self, rate):
        testbed.ip("link", "set", self.send_if, "up", ns=self.send_ns)
        subprocess.run(["ip", "netns", "exec", self.send_ns, "tc", "qdisc", "replace", "dev", self.send_if, "root",
                        "tbf", "rate", rate, "burst", "1mb", "latency", "20ms"], check=True)

    def in_receiver_mounts(self, *command):
        """Runs `command` inside the receiver copy's own mount namespace."""
        return subprocess.run(["nsenter", "--target", str(self.receiver.proc.pid), "--mount", *command],
                              capture_output=True, text=True, check=True).stdout


def status_of(host, transfer_id):
    for entry in host.snapshot()["transfers"]:
        if entry["transferId"] == transfer_id:
            return entry
    return None


def wait_status(host, transfer_id, wanted, timeout=600.0):
    """Waits until the entry reads `wanted`; the entry and the instant it was
    seen. A snapshot is taken only after each "state-changed" event (every
    status change and stored progress emits one): polling the copy while it
    streams would compete with the stream for the copy's locks."""
    deadline = time.monotonic() + timeout
    while True:
        seen_events = host.events
        entry = status_of(host, transfer_id)
        seen = time.monotonic()
        if entry and entry["status"] == wanted:
            return entry, seen
        if entry and entry["status"] in ("failed", "canceled", "unconfirmed", "rejected", "expired"):
            raise testbed.Failure(f"{host.name}: transfer ended {entry['status']}: {entry['error']}")
        if seen > deadline:
            raise testbed.Failure(f"{host.name}: no {wanted} within {timeout:g} s")
        host.wait_event(seen_events, min(1.0, deadline - seen))


class Transfer:
    """One transfer from offer to completion, with its instants."""

    def __init__(self, pair, paths, watch_rss=False):
        sender, receiver = pair.sender, pair.receiver
        started = time.monotonic()
        self.id = sender.call("offer_files", peerId=receiver.device_id, paths=paths)
        entry, offered = wait_status(sender, self.id, "offered")
        self.preparation_s = offered - started
        self.size = int(entry["total"])
        wait_for("the receiver to hold the offer", lambda: status_of(receiver, self.id), 30, POLL_S)
        receiver.call("accept_transfer", transferId=self.id, directory=pair.inbox)
        self.peak_rss = 0
        sampler = None
        if watch_rss:
            done = threading.Event()
            sampler = threading.Thread(target=self._sample_rss, args=(receiver.proc.pid, done), daemon=True)
            sampler.start()
        _, begun = wait_status(sender, self.id, "transferring")
        _, ended = wait_status(sender, self.id, "completed")
        wait_status(receiver, self.id, "completed")
        if sampler:
            done.set()
            sampler.join()
        self.stream_s = ended - begun
        pair.in_receiver_mounts("find", pair.inbox, "-mindepth", "1", "-delete")

    def _sample_rss(self, pid, done):
        while not done.is_set():
            try:
                with open(f"/proc/{pid}/status", encoding="ascii") as f:
                    match = re.search(r"VmRSS:\s+(\d+) kB", f.read())
                if match:
                    self.peak_rss = max(self.peak_rss, int(match.group(1)) * 1024)
            except OSError:
                return
            time.sleep(0.02)

    @property
    def goodput(self):
        return mb_per_s(self.size, self.stream_s)


def openssl_seconds(path):
    started = time.monotonic()
    subprocess.run(["openssl", "dgst", "-sha256", path], capture_output=True, check=True)
    return time.monotonic() - started


class Sshd:
    """An sshd in the receiver's namespace, saving into a tmpfs of its own."""

    def __init__(self, pair):
        self.pair = pair
        root = os.path.join(pair.bed.root, "ssh")
        os.makedirs(root)
        self.key = os.path.join(root, "client")
        host_key = os.path.join(root, "host")
        for key in (self.key, host_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        with open(self.key + ".pub", encoding="ascii") as src, open(os.path.join(root, "authorized"), "w") as dst:
            dst.write(src.read())
        config = os.path.join(root, "sshd_config")
        with open(config, "w", encoding="ascii") as f:
            f.write(textwrap.dedent(f"""\
                Port {SSH_PORT}
                ListenAddress {RECEIVER_ADDRESS}
                HostKey {host_key}
                PidFile none
                UsePAM no
                PermitRootLogin yes
                PasswordAuthentication no
                KbdInteractiveAuthentication no
                AuthorizedKeysFile {root}/authorized
                StrictModes no
                Subsystem sftp internal-sftp
                """))
        self.inbox = os.path.join(pair.bed.root, "scp-inbox")
        os.makedirs(self.inbox)
        os.makedirs("/run/sshd", exist_ok=True)
        script = (f"mount -t tmpfs -o size=6g tlm-bench-scp '{self.inbox}' && "
                  f"exec /usr/sbin/sshd -D -e -f '{config}'")
        self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", pair.recv_ns, "sh",
                                      "-c", script], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for("sshd to listen", lambda: pair.sender.can_connect(RECEIVER_ADDRESS, SSH_PORT), 10)

    def copy_seconds(self, path):
        command = ["ip", "netns", "exec", self.pair.send_ns, "scp", "-q", "-F", "/dev/null", "-i", self.key,
                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                   "-P", str(SSH_PORT), path, f"root@{RECEIVER_ADDRESS}:{self.inbox}/"]
        started = time.monotonic()
        subprocess.run(command, capture_output=True, check=True)
        return time.monotonic() - started

    def close(self):
        self.proc.kill()
        self.proc.wait()


def listening(ns, port):
    done = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Hltn", f"sport = :{port}"], capture_output=True,
                          text=True, check=True)
    return bool(done.stdout.strip())


def warm(path):
    """Reads the file once, so that every tool then reads it from memory."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def iperf_mb_per_s(pair, seconds):
    server = subprocess.Popen(["ip", "netns", "exec", pair.recv_ns, "iperf3", "-s", "-1", "-B", RECEIVER_ADDRESS,
                               "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Not probed by connecting: the one-off server would take the probe for its client.
        wait_for("iperf3 to listen", lambda: listening(pair.recv_ns, IPERF_PORT), 10)
        done = subprocess.run(["ip", "netns", "exec", pair.send_ns, "iperf3", "-c", RECEIVER_ADDRESS, "-p",
                               str(IPERF_PORT), "-t", str(seconds), "-J"], capture_output=True, text=True, check=True)
        return json.loads(done.stdout)["end"]["sum_received"]["bits_per_second"] / 8 / 1e6
    finally:
        server.wait(10)


def required_steps(pair, floor, files):
    """The per-file steps measured alone, in milliseconds: flush, stored change, serialising, header round trip."""
    store = os.path.join(pair.bed.root, "file-steps-store")
    tool = os.path.join(os.path.dirname(os.path.abspath(pair.bed.peer_host)), "file-steps")
    steps = json.loads(pair.in_receiver_mounts(tool, pair.inbox, store, str(files)))
    round_trip = json.loads(subprocess.run(
        ["ip", "netns", "exec", pair.send_ns, floor.tool, "ping", floor.keys, floor.address, str(floor.port), "200"],
        capture_output=True, text=True, check=True).stdout)["roundTripMs"]
    return steps["flushMs"], steps["storeMs"], steps["serialiseMs"], round_trip


def many_files(pair, files, floor):
    """Many small files against one of the same total, with what one file costs: the rows."""
    count = 100
    many = [sparse(os.path.join(files, f"part{i:03}"), MIB) for i in range(count)]
    one = sparse(os.path.join(files, "hundred.bin"), count * MIB)
    singles = [Transfer(pair, [one]).stream_s for _ in range(5)]
    spreads = [Transfer(pair, many).stream_s for _ in range(5)]
    single, spread = statistics.median(singles), statistics.median(spreads)
    ratio = spread / single
    per_file_ms = spread * 1000 / count
    extra_ms = (spread - single) * 1000 / count
    flush_ms, store_ms, serialise_ms, round_trip_ms = required_steps(pair, floor, count)
    required_ms = flush_ms + store_ms + round_trip_ms
    floor_ratio = (single * 1000 + count * required_ms) / (single * 1000)
    rows = [f"100 x 1 MiB:              {spread * 1000:8.1f} ms     1 x 100 MiB "
            f"{single * 1000:8.1f} ms     ratio {ratio:5.2f} (target <= {MANY_FILES_RATIO})  "
            f"{verdict(ratio <= MANY_FILES_RATIO)}   (medians of 5; best {min(spreads) / min(singles):5.2f})",
            f"one file of 100 x 1 MiB:  {per_file_ms:8.3f} ms     over its share of 1 x 100 MiB "
            f"{extra_ms:8.3f} ms, of which the required steps measured alone:",
            f"  full data flush {flush_ms:7.3f} ms   stored 'saved' change {store_ms:7.3f} ms "
            f"(serialising the record {serialise_ms:6.3f} ms)   header round trip {round_trip_ms:6.3f} ms",
            f"  the rest {extra_ms - required_ms:7.3f} ms per file; the required steps alone make the ratio "
            f"{floor_ratio:5.2f}"]
    if floor_ratio > MANY_FILES_RATIO:
        rows.append(f"  the required steps alone exceed the target on this machine: {required_ms:.3f} ms per file "
                    f"against {(MANY_FILES_RATIO - 1) * single * 1000 / count:.3f} ms that the target leaves")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--peer-host", required=True)
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the large file")
    parser.add_argument("--rss-size-mib", type=int, default=4096, help="size of the file streamed for the RSS figure")
    parser.add_argument("--iperf-seconds", type=int, default=10)
    parser.add_argument("--many-files-only", action="store_true",
                        help="only the comparison of 100 small files with one large one")
    options = parser.parse_args()
    reason = testbed.namespaces_unavailable()
    if reason:
        print(f"SKIP: {reason}")
        return testbed.SKIP

    bed = testbed.Testbed(options.peer_host)
    rows = []
    floor = None
    try:
        pair = Pair(bed, options.peer_host)
        floor = tls_floor.TlsFloor(tls_floor.tool_beside(options.peer_host), pair.recv_ns, RECEIVER_ADDRESS)
        files = os.path.join(bed.root, "files")
        os.makedirs(files)
        if options.many_files_only:
            rows += many_files(pair, files, floor)
            return 0
        large = sparse(os.path.join(files, "large.bin"), options.size_mib * MIB)

        # Unshaped: our stream and preparation against scp and openssl.
        # The best of three runs of each, so that one stall of the machine does not decide.
        warm(large)
        runs = [Transfer(pair, [large]) for _ in range(5)]
        ours = min(runs, key=lambda t: t.stream_s)
        our_median = statistics.median(t.goodput for t in runs)
        floor_median = floor.median(pair.send_ns, "upload", ours.size, 5)
        preparation_s = min(t.preparation_s for t in runs)
        openssl_s = min(openssl_seconds(large) for _ in range(3))
        sshd = Sshd(pair)
        try:
            scp_s = min(sshd.copy_seconds(large) for _ in range(3))
        finally:
            sshd.close()
        scp = mb_per_s(ours.size, scp_s)
        ratio = ours.goodput / scp
        rows.append(f"stream goodput, unshaped: {ours.goodput:8.1f} MB/s   scp {scp:8.1f} MB/s   "
                    f"ratio {ratio:5.2f} (target >= {GOODPUT_VS_SCP})  {verdict(ratio >= GOODPUT_VS_SCP)}")
        ratio = our_median / floor_median
        rows.append(f"stream goodput, unshaped: {our_median:8.1f} MB/s   bare TLS 1.3 stream {floor_median:8.1f} MB/s "
                    f"({floor.cipher})   ratio {ratio:5.2f} (target >= {GOODPUT_VS_TLS_FLOOR})  "
                    f"{verdict(ratio >= GOODPUT_VS_TLS_FLOOR)}   (medians of 5)")
        hashing = mb_per_s(ours.size, preparation_s)
        openssl = mb_per_s(ours.size, openssl_s)
        ratio = hashing / openssl
        rows.append(f"preparation (hashing):    {hashing:8.1f} MB/s   openssl dgst {openssl:8.1f} MB/s   "
                    f"ratio {ratio:5.2f} (target >= {PREPARATION_VS_OPENSSL})  "
                    f"{verdict(ratio >= PREPARATION_VS_OPENSSL)}")

        rows += many_files(pair, files, floor)

        # Resident memory of the receiver while a large file streams.
        huge = sparse(os.path.join(files, "huge.bin"), options.rss_size_mib * MIB)
        watched = Transfer(pair, [huge], watch_rss=True)
        os.unlink(huge)
        peak_mib = watched.peak_rss / MIB
        rows.append(f"receiver VmRSS, {options.rss_size_mib} MiB stream: peak {peak_mib:6.1f} MiB "
                    f"(target < {RSS_LIMIT_MIB} MiB)  {verdict(peak_mib < RSS_LIMIT_MIB)}   "
                    f"goodput {watched.goodput:8.1f} MB/s")

        # Shaped to 1 Gbit/s: our stream against iperf3 on the same pair.
        pair.shape("1gbit")
        iperf = iperf_mb_per_s(pair, options.iperf_seconds)
        shaped = Transfer(pair, [large])
        ratio = shaped.goodput / iperf
        rows.append(f"stream goodput, 1 Gbit/s: {shaped.goodput:8.1f} MB/s   iperf3 {iperf:8.1f} MB/s   "
                    f"ratio {ratio:5.2f} (target >= {SHAPED_VS_IPERF})  {verdict(ratio >= SHAPED_VS_IPERF)}")
    finally:
        print("\n".join(rows), flush=True)
        if floor:
            floor.close()
        bed.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
