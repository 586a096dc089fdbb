#!/usr/bin/env python3
"""The program at rest: one peer-host copy with 1,000 stored peers that do not
answer, and no calls. Over a span (60 s unless told otherwise) it prints the
copy's CPU use (user and system time from /proc/<pid>/stat, as a share of one
core) and the threads it creates per second (the pid namespace's last pid,
which only this copy advances), beside the target, and its change events per
second (at rest, one per reachability check: the work done for the CPU).

Run through bench/at_rest.sh, which gives the run a network namespace with
only loopback up and a pid namespace of its own; the stored peers' addresses
have no route there, so every check fails at once.
"""
import argparse
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

CPU_TARGET_PERCENT = 2.0


def create_store(peer_host, config, data):
    """Lets the copy make its folders, identity and schema, and exit."""
    done = subprocess.run([peer_host, "--config", config, "--data", data], input=b"",
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    if done.returncode != 0:
        sys.exit(f"peer-host exited with {done.returncode} while making its store")


def seed_peers(data, count):
    db = sqlite3.connect(os.path.join(data, "messenger.sqlite3"))
    with db:
        # Any bytes do for a certificate that no connection ever presents.
        db.executemany("INSERT INTO peers(id,name,host,port,certificate) VALUES(?,?,?,?,?)", (
            (str(uuid.uuid4()), f"peer {n:04d}", f"192.168.{(n + 1) // 250}.{(n + 1) % 250 + 2}", 24250,
             os.urandom(400)) for n in range(count)))
    db.close()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, the 14th and 15th fields of the whole line.
    return int(fields[11]) + int(fields[12])


def event_lines(path):
    """The copy's "state-changed" lines so far: one per reachability check at rest."""
    with open(path, "rb") as f:
        return f.read().count(b"state-changed")


def last_pid():
    with open("/proc/sys/kernel/ns_last_pid", encoding="ascii") as f:
        return int(f.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peer-host", required=True)
    parser.add_argument("--peers", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--warm-up", type=float, default=5.0)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tlm-at-rest-") as folder:
        config, data = os.path.join(folder, "config"), os.path.join(folder, "data")
        create_store(options.peer_host, config, data)
        seed_peers(data, options.peers)
        events = os.path.join(folder, "events")
        with open(events, "wb") as out:
            copy = subprocess.Popen([options.peer_host, "--config", config, "--data", data], stdin=subprocess.PIPE,
                                    stdout=out, stderr=subprocess.DEVNULL)
        try:
            time.sleep(options.warm_up)
            ticks, pids, changes, started = cpu_ticks(copy.pid), last_pid(), event_lines(events), time.monotonic()
            time.sleep(options.seconds)
            ticks, pids, changes, span = (cpu_ticks(copy.pid) - ticks, last_pid() - pids,
                                          event_lines(events) - changes, time.monotonic() - started)
            with open(f"/proc/{copy.pid}/status", encoding="ascii") as f:
                threads = next(line.split()[1] for line in f if line.startswith("Threads:"))
        finally:
            copy.stdin.close()
            copy.wait(timeout=60)
    cpu = 100.0 * ticks / os.sysconf("SC_CLK_TCK") / span
    verdict = "meets" if cpu <= CPU_TARGET_PERCENT else "MISSES"
    print(f"peer-host at rest with {options.peers} stored peers that do not answer, over {span:.0f} s: "
          f"CPU {cpu:.2f} % of one core ({verdict} the target <= {CPU_TARGET_PERCENT:g} %), "
          f"{pids / span:.1f} threads created per second, {changes / span:.1f} change events (checks) per second, "
          f"{threads} threads at the end")


if __name__ == "__main__":
    main()
