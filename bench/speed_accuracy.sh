#!/usr/bin/env bash
# Accuracy of the link speed check against iperf3 on the same shaped link.
#
# Two network namespaces made for the run (and removed at its end) meet over
# one veth pair; each end's egress is shaped with tbf and a small burst, so
# that tokens banked while the check's stop-and-wait reports pause the link
# cannot hide that pause. Offloads are off on both ends: with them a 64 KiB
# segment would reach tbf whole and outgrow the burst. For each link one copy
# (peer-host) in each namespace runs a full check, then iperf3 measures the
# same directions (one stream, 1 s omitted warm-up, 5 s measured); the
# figures are printed side by side with the deviation and its target:
#   100 Mbit/s both ways          within 3 %
#   1 Gbit/s both ways            within 5 %
#   50 Mbit/s up, 200 Mbit/s down within 5 %, and the directions not swapped
# Then the link unshaped: checks against one bare TLS 1.3 stream each way
# between the same namespaces (tls-floor, built beside peer-host: the ceiling
# of the one TLS connection a check runs on), medians of three each,
# target at least 0.9 times in both directions.
# A benchmark, not a test: it reports, and exits 0 once every figure was taken.
#
#   bench/speed_accuracy.sh [peer-host]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "speed_accuracy: making network namespaces needs root" >&2
  exit 1
fi
for tool in ip tc ethtool iperf3 python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "speed_accuracy: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done
peer_host=${1:-build/peer-host}
if [[ $# -eq 0 && ( ! -x $peer_host || ! -x build/tls-floor ) ]]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target peer-host tls-floor
fi
exec python3 - "$(realpath "$peer_host")" <<'PYTHON'
import json
import os
import secrets
import statistics
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PEER_HOST = sys.argv[1]
sys.path.insert(0, os.path.join(os.getcwd(), "app", "tests", "scenarios"))
import tls_floor  # noqa: E402

UNSHAPED_RUNS = 3
FLOOR_BYTES = 1 << 30
CHECK_VS_TLS_FLOOR = 0.9
PREFIX = "tlmbench" + secrets.token_hex(2)
NS = {"a": PREFIX + "-a", "b": PREFIX + "-b"}
DEV = {"a": PREFIX + "a", "b": PREFIX + "b"}
ADDR = {"a": "198.51.100.1", "b": "198.51.100.2"}
PORT = 24250
IPERF_PORT = 5201

# (name, upload Mbit/s, download Mbit/s, allowed deviation)
LINKS = [
    ("100 Mbit/s both ways", 100, 100, 0.03),
    ("1 Gbit/s both ways", 1000, 1000, 0.05),
    ("50 up / 200 down Mbit/s", 50, 200, 0.05),
]


def run(*command, check=True):
    done = subprocess.run(command, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip()}")
    return done.stdout


def in_ns(side, *command, check=True):
    return run("ip", "netns", "exec", NS[side], *command, check=check)


def build_link():
    for side in "ab":
        run("ip", "netns", "add", NS[side])
        in_ns(side, "ip", "link", "set", "lo", "up")
    run("ip", "link", "add", DEV["a"], "netns", NS["a"], "type", "veth", "peer", "name", DEV["b"], "netns", NS["b"])
    for side in "ab":
        in_ns(side, "ip", "addr", "add", ADDR[side] + "/24", "brd", "+", "dev", DEV[side])
        in_ns(side, "ethtool", "-K", DEV[side], "tso", "off", "gso", "off", "gro", "off", check=False)
        in_ns(side, "ip", "link", "set", DEV[side], "up")


def shape(side, mbit):
    # A burst of about a millisecond at the rate (never under 16 KiB): enough
    # for tbf to keep the rate, too little to bank a stop-and-wait pause.
    burst = max(16 * 1024, mbit * 1_000_000 // 8 // 1000)
    in_ns(side, "tc", "qdisc", "replace", "dev", DEV[side], "root", "tbf", "rate", f"{mbit}mbit",
          "burst", str(burst), "latency", "50ms")


def unshape(side):
    in_ns(side, "tc", "qdisc", "del", "dev", DEV[side], "root", check=False)


def unshaped_rows(a, b):
    """The check on the unshaped link against one bare TLS 1.3 stream each way: the rows."""
    for side in "ab":
        unshape(side)
    checks = [speed_check(a, b) for _ in range(UNSHAPED_RUNS)]
    floor = tls_floor.TlsFloor(tls_floor.tool_beside(PEER_HOST), NS["b"], ADDR["b"])
    try:
        floors = {direction: floor.median(NS["a"], direction, FLOOR_BYTES, UNSHAPED_RUNS) * 8
                  for direction in ("upload", "download")}
    finally:
        floor.close()
    rows = [f"unshaped, against one bare TLS 1.3 stream ({floor.cipher}), medians of {UNSHAPED_RUNS}:"]
    for index, direction in enumerate(("upload", "download")):
        check = statistics.median(c[index] for c in checks)
        ratio = check / floors[direction]
        rows.append(f"  {direction:<9} check {check:9.1f} Mbit/s   bare TLS stream {floors[direction]:9.1f} Mbit/s   "
                    f"ratio {ratio:5.2f} (target >= {CHECK_VS_TLS_FLOOR})  "
                    f"{'ok' if ratio >= CHECK_VS_TLS_FLOOR else 'MISSED'}")
    return rows


def remove_link():
    for side in "ab":
        subprocess.run(["ip", "netns", "delete", NS[side]], capture_output=True)


class Copy:
    """One peer-host in a namespace, driven by JSON lines."""

    def __init__(self, side, root):
        folder = os.path.join(root, side)
        config = os.path.join(folder, "config")
        os.makedirs(config)
        with open(os.path.join(config, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"displayName": "bench " + side, "port": PORT}, f)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", NS[side], PEER_HOST, "--config", config, "--data", os.path.join(folder, "data")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.replies = {}
        self.cond = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            try:
                reply = json.loads(line)
            except ValueError:
                continue
            if "id" in reply:
                with self.cond:
                    self.replies[reply["id"]] = reply
                    self.cond.notify_all()

    def call(self, cmd, timeout=30, **args):
        with self.cond:
            call_id = self.next_id
            self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: call_id in self.replies, timeout):
                raise RuntimeError(f"no answer to {cmd}")
            reply = self.replies.pop(call_id)
        if "err" in reply:
            raise RuntimeError(f"{cmd}: {reply['err']}")
        return reply["ok"]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(20)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()


def wait_for(what, probe, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def speed_check(a, b):
    """(upload, download) in Mbit/s: the final reports' averages over the measurement."""
    b_id = b.call("snapshot")["identity"]["deviceId"]
    check_id = a.call("start_speed_check", peerId=b_id)
    wait_for("the offer", lambda: (b.call("speed_snapshot") or {}).get("status") == "offered", 10)
    b.call("decide_speed_check", checkId=check_id, decision="accepted")
    view = wait_for("the check to end",
                    lambda: (lambda v: v if v["status"] not in ("offered", "accepted", "running") else None)(
                        a.call("speed_snapshot")), 40)
    if view["status"] != "completed":
        raise RuntimeError(f"the check ended {view['status']}: {view['error']}")
    return view["upload"]["averageMbps"], view["download"]["averageMbps"]


def iperf(reverse):
    command = ["iperf3", "-c", ADDR["b"], "-p", str(IPERF_PORT), "-P", "1", "-O", "1", "-t", "5", "-J"]
    if reverse:
        command.append("-R")
    result = json.loads(in_ns("a", *command))
    return result["end"]["sum_received"]["bits_per_second"] / 1e6


def main():
    root = tempfile.mkdtemp(prefix=PREFIX + "-")
    copies = []
    server = None
    try:
        build_link()
        server = subprocess.Popen(["ip", "netns", "exec", NS["b"], "iperf3", "-s", "-B", ADDR["b"],
                                   "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        a, b = Copy("a", root), Copy("b", root)
        copies = [a, b]
        for c in copies:
            c.call("snapshot")
        a.call("add_peer", host=ADDR["b"], port=PORT)
        rows = []
        for name, up, down, allowed in LINKS:
            shape("a", up)
            shape("b", down)
            check_up, check_down = speed_check(a, b)
            iperf_up, iperf_down = iperf(False), iperf(True)
            rows.append((name, "upload", up, check_up, iperf_up, allowed))
            rows.append((name, "download", down, check_down, iperf_down, allowed))
            print(f"measured {name}", flush=True)
        print(f"{'link':<25} {'direction':<9} {'shaped':>7} {'check':>9} {'iperf3':>9} {'deviation':>9} "
              f"{'target':>7}  result")
        for name, direction, shaped, check, reference, allowed in rows:
            deviation = (check - reference) / reference
            verdict = "ok" if abs(deviation) <= allowed else "MISSED"
            print(f"{name:<25} {direction:<9} {shaped:>7} {check:>9.2f} {reference:>9.2f} {deviation:>+8.2%} "
                  f"{allowed:>6.0%}  {verdict}")
        # On the asymmetric link the slower shaping must show in the upload.
        up_row, down_row = rows[4], rows[5]
        swapped = up_row[3] > down_row[3]
        print(f"asymmetric link: upload {up_row[3]:.2f} < download {down_row[3]:.2f} Mbit/s: "
              f"{'SWAPPED' if swapped else 'ok, not swapped'}", flush=True)
        print("\n".join(unshaped_rows(a, b)))
    finally:
        for c in copies:
            c.close()
        if server:
            server.terminate()
            server.wait(5)
        remove_link()
        shutil.rmtree(root, ignore_errors=True)


main()
PYTHON
