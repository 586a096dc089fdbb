#!/usr/bin/env python3
"""Crash loops: copies killed with SIGKILL at random moments and started
again on the same folders, to show that a copy that dies loses nothing it
acknowledged.

crash_loop: two copies chat both ways, send each other files (small and
large, single files, many at once and application bundles) and change their
settings, while one of them, chosen at random, is killed at a random moment
(half of the kills at a moment drawn from the time since the start, half at
the first sight of a stage drawn at random), many times. After each kill,
from the killed copy's files: the store passes `PRAGMA integrity_check`;
every message that either copy saw "delivered" is stored once at the other
with its exact text and every message whose sending was answered is stored
at its sender; no message is stored twice; every published file equals its
source byte for byte, nothing took a name that existed before, and a file
whose partial file is gone (acknowledged) is in the stored transfer;
settings.json holds the settings before or after the change that was under
way, byte for byte. After the start: the copy answered in well under a
second, lists the stored active transfers as "interrupted", and pairs again
(a message each way is delivered, unconfirmed ones are sent again). The
stages are read from what the killed copy showed just before the kill.

settings_file_kills: one copy changing its settings back to back, killed
at random moments, and a first start (which writes identity.json) killed at
random moments: each file is whole, old or new, and no temporary file stops
a later start.

The CI run is bounded by time (--seconds); `scripts/crash-loop.sh KILLS`
runs the loop for a number of kills."""
import json
import os
import random
import re
import shutil
import sqlite3
import subprocess
import threading
import time
import zipfile

import testbed
from testbed import SUBNET_A, Failure, check, wait_for

ACTIVE = ("preparing", "offered", "accepted", "transferring")
STAGES = ("offer", "hashing", "streaming", "publishing", "chat send", "chat receive", "settings change")
# Slow enough that a large file streams for most of a second.
LINK_RATE = "150mbit"
LARGE_BYTES = 12 * 1024 * 1024
# A restarted copy answers its first call (its own start, the namespace
# switch and the first snapshot) in a median below the first figure and never
# later than the second. A plain build on an idle machine takes a small
# part of the first; the room above that is for sanitizers and a loaded
# machine.
START_MEDIAN_LIMIT_S = 1.0
START_LIMIT_S = 5.0
# The longest a kill waits for the stage it aims at before it kills anyway.
AIM_WAIT_S = 4.0
# Killed copies restart from stores that grow; finished transfers are
# cleared past this many entries, as a user would, to stay far from the 500
# that a start loads.
CLEAR_PAST = 120
PARTIAL = re.compile(r"^\.tlm-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.part$")
SETTINGS_TEMP = re.compile(r"^\.settings-[0-9a-f-]{36}\.tmp$")
IDENTITY_TEMP = re.compile(r"^\.identity-[0-9a-f-]{36}\.tmp$")
SAMPLES = ["こんにちは、元気？", "  前後に空白  ", "tab\there", "two\nlines\n", "絵文字 🎉🙂", "—「引用」—", "a"]
MAX_MESSAGE_BYTES = 65536


def add_options(parser):
    parser.add_argument("--kills", type=int, help="stop the loop after this many kills (else --seconds)")
    parser.add_argument("--seconds", type=float, default=75.0, help="length of the loop when --kills is not given")
    parser.add_argument("--seed", type=int, help="seed of the random choices")


def budget(options):
    # A kill takes two seconds or so, eight at worst; then the settings case and the beds.
    loop = options.kills * 8 if options.kills else options.seconds * 1.5
    return max(testbed.SCRIPT_BUDGET_S, loop + 120)


# ---- files -----------------------------------------------------------------------------------


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def extension(name):
    dot = name.rfind(".")
    return name[dot + 1:] if dot > 0 else None


def collision_name(name, i):
    ext = extension(name)
    return f"{name[:-len(ext) - 1]} ({i}).{ext}" if ext is not None else f"{name} ({i})"


class Bundle:
    """An application bundle as sent: the folder's files by relative path."""

    def __init__(self, root):
        self.root = root
        self.name = os.path.basename(root)
        self.files = {}
        self.links = {}
        for folder, _, files in os.walk(root):
            for name in files:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, os.path.dirname(root))
                if os.path.islink(path):
                    self.links[relative] = os.readlink(path)
                else:
                    self.files[relative] = read_bytes(path)

    def matches(self, path):
        """Why the published archive at `path` differs from the bundle, or None."""
        try:
            with zipfile.ZipFile(path) as archive:
                if archive.testzip() is not None:
                    return "a damaged entry"
                for relative, data in self.files.items():
                    if archive.read(relative) != data:
                        return f"{relative} differs"
                for relative, target in self.links.items():
                    if archive.read(relative).decode() != target:
                        return f"the link {relative} differs"
        except (zipfile.BadZipFile, KeyError, OSError) as error:
            return str(error)
        return None


class Outbox:
    """The files one copy sends, made once, and the offers drawn from them."""

    def __init__(self, root, rng):
        self.root = root
        small = write(os.path.join(root, "note.txt"), os.urandom(rng.randint(1, 4096)))
        large = write(os.path.join(root, "large.bin"), os.urandom(LARGE_BYTES))
        many = [write(os.path.join(root, "many", f"part-{i:02}.dat"), os.urandom(rng.randint(20_000, 200_000)))
                for i in range(12)]
        many.append(write(os.path.join(root, "many", "empty"), b""))
        bundle = os.path.join(root, "Tool.app")
        write(os.path.join(bundle, "Contents", "MacOS", "tool"), b"#!/bin/sh\necho tool\n")
        os.chmod(os.path.join(bundle, "Contents", "MacOS", "tool"), 0o755)
        write(os.path.join(bundle, "Contents", "Resources", "data.bin"), os.urandom(300_000))
        write(os.path.join(bundle, "Contents", "Info.plist"), "<plist>ツール</plist>".encode())
        os.symlink("MacOS/tool", os.path.join(bundle, "Contents", "run"))
        self.bundle = Bundle(bundle)
        self.offers = {
            "small": [small],
            "large": [large],
            "many": many,
            "bundle": [bundle + "/"],
            "mixed": [small, bundle, large],
        }

    def expected(self, paths):
        """What each offered name must be published as: bytes, or the bundle."""
        out = {}
        for path in paths:
            path = path.rstrip("/")
            if path == self.bundle.root:
                out[self.bundle.name + ".zip"] = self.bundle
            else:
                out[os.path.basename(path)] = read_bytes(path)
        return out


# ---- the stores as the copies left them --------------------------------------------------------


def read_store(host):
    """The messages and transfers in `host`'s store, read in one read
    transaction of a read-only connection, and its integrity check."""
    path = os.path.join(host.data, "messenger.sqlite3")
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30, isolation_level=None)
    try:
        db.execute("BEGIN")
        integrity = [row[0] for row in db.execute("PRAGMA integrity_check")]
        messages = db.execute("SELECT peer, outgoing, id, text, status FROM messages").fetchall()
        transfers = [json.loads(row[0]) for row in db.execute("SELECT json FROM transfers")]
        db.execute("COMMIT")
    finally:
        db.close()
    return integrity, messages, transfers


def settings_text(record):
    """settings.json as a copy writes it: fields in their order, two-space indentation."""
    ordered = {key: record[key] for key in ("displayName", "presence", "address", "port", "disabledInterfaces")}
    return json.dumps(ordered, indent=2, ensure_ascii=False).encode()


def settings_read(text):
    """The settings a copy takes from the file's text: missing fields at their defaults."""
    return {"presence": "online", "address": "", "disabledInterfaces": []} | json.loads(text)


def settings_path(host):
    return os.path.join(host.config, "settings.json")


def unexpected_config_files(host):
    known = ("settings.json", "identity.json")
    return [n for n in os.listdir(host.config)
            if n not in known and not SETTINGS_TEMP.match(n) and not IDENTITY_TEMP.match(n)]


def leftover_temp_files(host):
    return [n for n in os.listdir(host.config) if SETTINGS_TEMP.match(n) or IDENTITY_TEMP.match(n)]


# ---- what the driver did, and what it was told --------------------------------------------------


class Ledger:
    """Everything the workers sent and every answer they had, across kills."""

    def __init__(self):
        self.lock = threading.Lock()
        self.serial = 0
        # Per sender name: message id -> text, for every send that was answered.
        self.answered = {}
        # Per sender name: the texts of sends that got no answer (the sender died).
        self.unanswered = {}
        self.transfers = []
        self.counts = {"messages answered": 0, "messages delivered": 0, "transfers offered": 0,
                       "transfers completed": 0, "offers refused": 0, "settings changes": 0, "retries": 0}

    def new_text(self, sender, rng):
        with self.lock:
            self.serial += 1
            serial = self.serial
        tag = f"[{sender.name}#{serial}] "
        roll = rng.random()
        if roll < 0.02:
            body = "x" * (MAX_MESSAGE_BYTES - len(tag.encode()))
        elif roll < 0.5:
            body = rng.choice(SAMPLES)
        else:
            body = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz 0123456789あいうえお漢字") for _ in
                           range(rng.randint(1, 300)))
        return tag + body

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] += n


class TransferRecord:
    def __init__(self, sender, receiver, folder, expected, decoy, decoy_bytes):
        self.sender = sender
        self.receiver = receiver
        self.folder = folder
        self.expected = expected
        self.decoy = decoy
        self.decoy_bytes = decoy_bytes
        self.transfer_id = None


# ---- the workers of one round -----------------------------------------------------------------


class Round:
    """Workers that keep both copies busy until the kill."""

    def __init__(self, loop, rng):
        self.loop = loop
        self.ledger = loop.ledger
        self.rng = rng
        self.stop = threading.Event()
        self.killed = threading.Event()
        self.lock = threading.Lock()
        self.errors = []
        self.chat_busy = {h.name: 0 for h in loop.hosts}
        self.settings_busy = {h.name: False for h in loop.hosts}
        self.settings_change = {}  # host name -> (bytes before, bytes predicted)
        self.transfers = []
        self.threads = []

    def start(self):
        a, b = self.loop.hosts
        for target, args in ((self.chat, (a, b)), (self.chat, (b, a)), (self.send_files, (a, b)),
                             (self.send_files, (b, a)), (self.change_settings, (a,)),
                             (self.change_settings, (b,))):
            seed = self.rng.randrange(1 << 32)
            thread = threading.Thread(target=self.guarded, args=(target, random.Random(seed)) + args, daemon=True)
            self.threads.append(thread)
            thread.start()

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(60)
            check(not thread.is_alive(), f"a worker did not end: {thread}")
        if self.errors:
            raise Failure("; ".join(self.errors))

    def guarded(self, target, rng, *hosts):
        try:
            target(rng, *hosts)
        except Exception as error:  # once a copy is killed, its calls fail: that is expected
            if not self.killed.is_set():
                with self.lock:
                    self.errors.append(f"{target.__name__}: {error!r}")
                self.stop.set()

    def pause(self, rng, low, high):
        self.stop.wait(rng.uniform(low, high))

    # -- chat --

    def chat(self, rng, sender, receiver):
        while not self.stop.is_set():
            text = self.ledger.new_text(sender, rng)
            with self.lock:
                self.chat_busy[sender.name] += 1
            try:
                with self.ledger.lock:
                    self.ledger.unanswered.setdefault(sender.name, set()).add(text)
                message_id = sender.call("send_message", peerId=receiver.device_id, text=text)
                with self.ledger.lock:
                    self.ledger.unanswered[sender.name].discard(text)
                    self.ledger.answered.setdefault(sender.name, {})[message_id] = text
                self.ledger.count("messages answered")
                status = self.settled(sender, receiver, message_id)
                if status == "delivered":
                    self.ledger.count("messages delivered")
            finally:
                with self.lock:
                    self.chat_busy[sender.name] -= 1
            self.pause(rng, 0.0, 0.05)

    def settled(self, sender, receiver, message_id):
        while not self.stop.is_set():
            for row in sender.messages(receiver):
                if row["messageId"] == message_id and row["status"] not in ("pending", "sending"):
                    return row["status"]
            self.stop.wait(0.02)
        return None

    # -- transfers --

    def send_files(self, rng, sender, receiver):
        outbox = self.loop.outboxes[sender.name]
        while not self.stop.is_set():
            kind = rng.choice(sorted(outbox.offers))
            paths = outbox.offers[kind]
            expected = outbox.expected(paths)
            folder = self.loop.new_folder(receiver)
            decoy = rng.choice(sorted(expected))
            decoy_bytes = b"was here first " + os.urandom(16)
            write(os.path.join(folder, decoy), decoy_bytes)
            record = TransferRecord(sender, receiver, folder, expected, decoy, decoy_bytes)
            with self.lock:
                self.transfers.append(record)
            ok, value = sender.try_call("offer_files", peerId=receiver.device_id, paths=paths)
            if not ok:
                # Runs a kill cut short can hold the sender's two places for a moment.
                self.ledger.count("offers refused")
                self.pause(rng, 0.1, 0.3)
                continue
            record.transfer_id = value
            self.ledger.count("transfers offered")
            if not self.until(lambda: self.status(receiver, value) == "offered" or
                              self.status(sender, value) not in ACTIVE):
                return
            if self.status(receiver, value) != "offered":
                continue
            ok, _ = receiver.try_call("accept_transfer", transferId=value, directory=folder)
            if not ok:
                self.ledger.count("offers refused")
                continue
            if not self.until(lambda: self.status(sender, value) not in ACTIVE and
                              self.status(receiver, value) not in ACTIVE):
                return
            if self.status(receiver, value) == "completed":
                self.ledger.count("transfers completed")

    def status(self, host, transfer_id):
        for item in host.snapshot()["transfers"]:
            if item["transferId"] == transfer_id:
                return item["status"]
        return None

    def until(self, probe):
        while not self.stop.is_set():
            if probe():
                return True
            self.stop.wait(0.03)
        return False

    # -- settings --

    def change_settings(self, rng, host):
        current = dict(host.snapshot()["settings"])
        while not self.stop.is_set():
            after = dict(current, disabledInterfaces=list(current["disabledInterfaces"]))
            roll = rng.random()
            if roll < 0.4:
                name = rng.choice([f"{host.name} {rng.randrange(1000)}", f"アルファ・{rng.randrange(100)}",
                                   f"  {host.name}—{rng.randrange(10)}  "])
                after["displayName"] = name.strip()
                command, args = "set_display_name", {"displayName": name}
            elif roll < 0.7:
                command, args = "save_settings", {"settings": dict(current)}
            else:
                enabled = "lo" in current["disabledInterfaces"]
                after["disabledInterfaces"] = [n for n in current["disabledInterfaces"] if n != "lo"]
                if not enabled:
                    after["disabledInterfaces"].append("lo")
                command, args = "set_interface_enabled", {"name": "lo", "enabled": enabled}
            before = read_bytes(settings_path(host))
            predicted = settings_text(after)
            with self.lock:
                self.settings_change[host.name] = (before, predicted)
                self.settings_busy[host.name] = True
            try:
                host.call(command, **args)
            finally:
                with self.lock:
                    self.settings_busy[host.name] = False
            written = read_bytes(settings_path(host))
            check(written == predicted, f"{host.name}'s {command} wrote {written!r}, not {predicted!r}")
            with self.lock:
                self.settings_change[host.name] = (predicted, predicted)
            self.ledger.count("settings changes")
            current = after
            self.pause(rng, 0.02, 0.3)

    # -- what the copy shows --

    def stages(self, victim, other):
        """The stages that `victim` is seen in: its workers' calls under way
        and its transfers' states and partial files."""
        seen = set()
        with self.lock:
            if self.settings_busy[victim.name]:
                seen.add("settings change")
            if self.chat_busy[victim.name]:
                seen.add("chat send")
            if self.chat_busy[other.name]:
                seen.add("chat receive")
            folders = {r.transfer_id: r.folder for r in self.transfers if r.receiver is victim and r.transfer_id}
        for item in victim.snapshot()["transfers"]:
            status = item["status"]
            if status == "preparing":
                seen.add("hashing")
            elif status in ("offered", "accepted"):
                seen.add("offer")
            elif status == "transferring":
                folder = folders.get(item["transferId"])
                seen.add("publishing" if folder and publishing(folder, item) else "streaming")
        return seen


def publishing(folder, item):
    """Whether the receiver has all of a file's bytes and is verifying,
    syncing or publishing it: its partial file is whole, or a published name
    still shares the partial file's data."""
    files = item["files"]
    done = len(item["saved"])
    try:
        names = os.listdir(folder)
        for name in names:
            stat = os.stat(os.path.join(folder, name))
            if PARTIAL.match(name):
                if done < len(files) and stat.st_size == int(files[done]["size"]):
                    return True
            elif stat.st_nlink > 1:
                return True
    except FileNotFoundError:
        pass
    return False


# ---- the loop -----------------------------------------------------------------------------------


class Loop:
    def __init__(self, bed, seed):
        self.bed = bed
        self.seed = seed
        self.rng = random.Random(seed)
        self.ledger = Ledger()
        self.folders = 0
        self.kills = {}
        self.stage_kills = {stage: 0 for stage in STAGES + ("idle",)}
        self.aimed = 0
        self.start_times = []
        self.pair_times = []
        self.checks = {}
        self.partials_left = 0
        self.interrupted = set()
        self.temp_files_left = 0
        # Bundles are packed in the process's temporary folder: the bed's, so that
        # what a killed sender leaves there goes with the bed.
        temp = os.path.join(bed.root, "tmp")
        os.makedirs(temp, exist_ok=True)
        os.environ["TMPDIR"] = temp
        self.temp = temp
        self.hosts = [bed.host("alpha", [f"{SUBNET_A}.1/24"]), bed.host("beta", [f"{SUBNET_A}.2/24"])]
        for host in self.hosts:
            for other in self.hosts:
                if other is not host:
                    host.trusted_peer(other)
            slow_link(host, LINK_RATE)
        self.outboxes = {h.name: Outbox(os.path.join(bed.root, h.name, "outbox"), self.rng) for h in self.hosts}

    def new_folder(self, host):
        self.folders += 1
        path = os.path.join(os.path.dirname(host.config), "in", f"{self.folders:05}")
        os.makedirs(path)
        return path

    def passed(self, what, n=1):
        self.checks[what] = self.checks.get(what, 0) + n

    def other(self, host):
        return self.hosts[1] if host is self.hosts[0] else self.hosts[0]

    # -- before the kills --

    def warm_up(self):
        """Every kind of file both ways, to completion, and a message each way:
        the work that the kills cut short does succeed when nothing cuts it."""
        work = Round(self, random.Random(self.rng.randrange(1 << 32)))
        for sender in self.hosts:
            receiver = self.other(sender)
            for kind in ("mixed", "many"):
                paths = self.outboxes[sender.name].offers[kind]
                folder = self.new_folder(receiver)
                record = TransferRecord(sender, receiver, folder, self.outboxes[sender.name].expected(paths), None,
                                        None)
                record.transfer_id = sender.call("offer_files", peerId=receiver.device_id, paths=paths)
                work.transfers.append(record)
                wait_for("the offer", lambda: work.status(receiver, record.transfer_id) == "offered", 30)
                receiver.call("accept_transfer", transferId=record.transfer_id, directory=folder)
        for record in work.transfers:
            for host in (record.sender, record.receiver):
                wait_for(f"{host.name}'s transfer to complete",
                         lambda: work.status(host, record.transfer_id) not in ACTIVE, 120)
                check(work.status(host, record.transfer_id) == "completed",
                      f"{host.name}: {record.transfer_id} reads {work.status(host, record.transfer_id)}")
        self.ledger.count("transfers completed", len(work.transfers))
        self.message_each_way(*self.hosts)
        self.check_folders(work)
        self.tidy(work)

    # -- one kill --

    def round(self):
        victim = self.rng.choice(self.hosts)
        other = self.other(victim)
        work = Round(self, random.Random(self.rng.randrange(1 << 32)))
        work.start()
        seen = self.kill_at_random(work, victim, other)
        work.killed.set()
        victim.kill()
        self.kills[victim.name] = self.kills.get(victim.name, 0) + 1
        for stage in seen or {"idle"}:
            self.stage_kills[stage] += 1
        work.finish()
        self.settle_survivor(other, victim)
        stored = self.check_killed(victim, other, work)
        self.restart(victim, stored)
        self.pair_again(victim, other)
        self.check_folders(work)
        self.tidy(work)

    def kill_at_random(self, work, victim, other):
        if self.rng.random() < 0.5:
            work.stop.wait(self.rng.uniform(0.05, 2.5))
            return work.stages(victim, other)
        self.aimed += 1
        target = self.rng.choice(STAGES)
        deadline = time.monotonic() + AIM_WAIT_S
        while True:
            seen = work.stages(victim, other)
            if target in seen or time.monotonic() > deadline or work.stop.is_set():
                return seen
            time.sleep(self.rng.uniform(0.0, 0.01))

    def settle_survivor(self, survivor, victim):
        """Cancels what the survivor still runs with the killed copy, as its
        user would, and waits until those runs have ended."""
        for item in survivor.snapshot()["transfers"]:
            if item["peerId"] == victim.device_id and item["status"] in ACTIVE:
                survivor.try_call("cancel_transfer", transferId=item["transferId"])
        wait_for(f"{survivor.name}'s runs with {victim.name} to end",
                 lambda: all(i["status"] not in ACTIVE or i["peerId"] != victim.device_id
                             for i in survivor.snapshot()["transfers"]), 60)

    # -- the checks on the killed copy's files --

    def check_killed(self, victim, other, work):
        integrity, mine, transfers = read_store(victim)
        check(integrity == ["ok"], f"{victim.name}'s store after the kill: {integrity}")
        self.passed("integrity_check ok")
        _, theirs, their_transfers = read_store(other)
        self.check_messages(victim, other, mine, theirs)
        self.check_messages(other, victim, theirs, mine)
        self.check_settings_file(victim, work)
        ours = {r.transfer_id for r in work.transfers if r.transfer_id}
        self.check_transfer_records(victim, [t for t in transfers if t["transferId"] in ours], other,
                                    their_transfers)
        return transfers

    def check_messages(self, sender, receiver, sender_rows, receiver_rows):
        """`sender`'s messages to `receiver` against both stores."""
        sent = {row[2]: row for row in sender_rows if row[0] == receiver.device_id and row[1] == 1}
        got = {}
        for row in receiver_rows:
            if row[0] == sender.device_id and row[1] == 0:
                got.setdefault(row[2], []).append(row)
        with self.ledger.lock:
            answered = dict(self.ledger.answered.get(sender.name, {}))
            unanswered = set(self.ledger.unanswered.get(sender.name, set()))
        for message_id, text in answered.items():
            row = sent.get(message_id)
            check(row is not None, f"{sender.name} lost its answered message {message_id}")
            check(row[3] == text, f"{sender.name} stored {row[3][:60]!r} for {text[:60]!r}")
        self.passed("answered sends stored", len(answered))
        twice = [message_id for message_id, rows in got.items() if len(rows) > 1]
        check(not twice, f"{receiver.name} stored {twice} more than once")
        delivered = 0
        for message_id, row in sent.items():
            if row[4] != "delivered":
                continue
            copies = got.get(message_id, [])
            check(len(copies) == 1, f"{sender.name} saw {message_id} delivered; {receiver.name} holds {len(copies)}")
            check(copies[0][3] == row[3], f"{receiver.name} stored {copies[0][3][:60]!r} for {row[3][:60]!r}")
            delivered += 1
        self.passed("delivered messages stored once, exact", delivered)
        for message_id, rows in got.items():
            text = rows[0][3]
            known = answered.get(message_id)
            check(known == text if known is not None else text in unanswered,
                  f"{receiver.name} holds {message_id} with a text {sender.name} never sent: {text[:60]!r}")
        self.passed("received texts as sent", len(got))

    def check_settings_file(self, victim, work):
        written = read_bytes(settings_path(victim))
        with work.lock:
            before, predicted = work.settings_change.get(victim.name, (None, None))
        if before is not None:
            check(written in (before, predicted),
                  f"{victim.name}'s settings.json after the kill: {written!r}; before {before!r}, after {predicted!r}")
        json.loads(written)
        strays = unexpected_config_files(victim)
        check(not strays, f"{victim.name}'s configuration folder holds {strays}")
        self.passed("settings.json old or new")

    def check_transfer_records(self, victim, transfers, other, their_transfers):
        """What the stored records say against the receivers' folders."""
        theirs = {t["transferId"]: t for t in their_transfers}
        for transfer in transfers:
            for path in transfer["saved"]:
                check(os.path.exists(path), f"{victim.name} lists {path}, which is not there")
            peer = theirs.get(transfer["transferId"])
            if transfer["outgoing"] and transfer["status"] == "completed":
                # The receiver stores its completion before the final acknowledgement.
                check(peer is not None and peer["status"] == "completed" and
                      len(peer["saved"]) == len(transfer["files"]),
                      f"{victim.name} completed {transfer['transferId']}; {other.name} holds {peer}")
                self.passed("completed sends complete at the receiver")
        self.passed("saved files present", sum(len(t["saved"]) for t in transfers))

    # -- the restart --

    def restart(self, victim, stored):
        started = time.monotonic()
        victim.start()
        elapsed = time.monotonic() - started
        self.start_times.append(elapsed)
        check(elapsed < START_LIMIT_S, f"{victim.name} took {elapsed:.3f} s to answer after its start")
        state = victim.snapshot()
        shown = {t["transferId"]: t for t in state["transfers"]}
        for transfer in stored:
            entry = shown.get(transfer["transferId"])
            check(entry is not None, f"{victim.name} does not list its stored transfer {transfer['transferId']}")
            wanted = "interrupted" if transfer["status"] in ACTIVE else transfer["status"]
            check(entry["status"] == wanted, f"{victim.name} lists {entry['status']} for stored {transfer['status']}")
            if transfer["status"] in ACTIVE and transfer["transferId"] not in self.interrupted:
                self.interrupted.add(transfer["transferId"])
                self.passed("active transfers read interrupted")
        written = read_bytes(settings_path(victim))
        check(state["settings"] == settings_read(written),
              f"{victim.name} started with {state['settings']}, the file holds {written!r}")
        self.passed("started in time")

    def pair_again(self, victim, other):
        started = time.monotonic()
        victim.trusted_peer(other)
        self.retry_unconfirmed(victim, other)
        self.retry_unconfirmed(other, victim)
        self.message_each_way(victim, other)
        self.pair_times.append(time.monotonic() - started)
        self.passed("paired again")

    def message_each_way(self, one, another):
        for sender, receiver in ((one, another), (another, one)):
            text = f"[{sender.name}] back after kill {sum(self.kills.values())}"
            message_id = sender.call("send_message", peerId=receiver.device_id, text=text)
            with self.ledger.lock:
                self.ledger.answered.setdefault(sender.name, {})[message_id] = text
            wait_for(f"{sender.name}'s message to {receiver.name} to be delivered",
                     lambda: any(m["messageId"] == message_id and m["status"] == "delivered"
                                 for m in sender.messages(receiver)), 30)

    def retry_unconfirmed(self, sender, receiver):
        for row in sender.messages(receiver):
            if row["outgoing"] and row["status"] in ("unconfirmed", "failed"):
                sender.call("retry_message", peerId=receiver.device_id, messageId=row["messageId"])
                self.ledger.count("retries")

    # -- the folders of the round --

    def check_folders(self, work):
        stored = {host.name: {t["transferId"]: t for t in read_store(host)[2]} for host in self.hosts}
        for record in work.transfers:
            received = stored[record.receiver.name].get(record.transfer_id, {})
            self.check_folder(record, set(received.get("saved", [])))

    def check_folder(self, record, saved):
        where = f"{record.receiver.name}'s {record.folder}"
        if record.decoy is not None:
            decoy = os.path.join(record.folder, record.decoy)
            check(read_bytes(decoy) == record.decoy_bytes and os.stat(decoy).st_nlink == 1,
                  f"{where}: the file that was there first changed")
        for name in os.listdir(record.folder):
            path = os.path.join(record.folder, name)
            if PARTIAL.match(name):
                self.partials_left += 1
                continue
            if name == record.decoy:
                continue
            source = record.expected.get(name)
            if source is None and record.decoy is not None and name == collision_name(record.decoy, 1):
                source = record.expected[record.decoy]
            check(source is not None, f"{where}: {name} was published under a name nobody offered")
            if isinstance(source, Bundle):
                why = source.matches(path)
                check(why is None, f"{where}: {name}: {why}")
            else:
                check(read_bytes(path) == source, f"{where}: {name} differs from its source")
            self.passed("published files equal their sources")
            if os.stat(path).st_nlink == 1 and record.transfer_id:
                # Its partial file was removed after the acknowledgement, which follows the record.
                check(path in saved, f"{where}: {name} was acknowledged but is not in the stored transfer")
                self.passed("acknowledged files recorded")

    def tidy(self, work):
        for record in work.transfers:
            shutil.rmtree(record.folder, ignore_errors=True)
        for host in self.hosts:
            self.temp_files_left = max(self.temp_files_left, len(leftover_temp_files(host)))
            if len(host.snapshot()["transfers"]) > CLEAR_PAST:
                host.call("clear_finished_transfers")

    # -- the figures --

    def report(self, elapsed):
        total = sum(self.kills.values())
        times = sorted(self.start_times)
        pairs = sorted(self.pair_times)
        print(f"crash loop, seed {self.seed}: {total} kills in {elapsed:.0f} s "
              f"({', '.join(f'{n} {c}' for n, c in sorted(self.kills.items()))}; {self.aimed} aimed at a stage)")
        print("  kills by stage seen: " + ", ".join(f"{s} {c}" for s, c in self.stage_kills.items()))
        print(f"  start to first answer: median {times[len(times) // 2] * 1000:.0f} ms, "
              f"max {times[-1] * 1000:.0f} ms; paired again (a message each way): median "
              f"{pairs[len(pairs) // 2] * 1000:.0f} ms, max {pairs[-1] * 1000:.0f} ms")
        print("  work: " + ", ".join(f"{k} {v}" for k, v in self.ledger.counts.items()))
        print("  checks passed: " + ", ".join(f"{k} {v}" for k, v in self.checks.items()))
        archives = [n for n in os.listdir(self.temp) if n.startswith("tlm-app-")]
        print(f"  left behind: {self.partials_left} partial files, at most {self.temp_files_left} "
              f"temporary settings files in a folder, {len(archives)} temporary archive folders", flush=True)


def slow_link(host, rate):
    subprocess.run(["ip", "netns", "exec", host.ns, "tc", "qdisc", "replace", "dev", host.interface, "root", "tbf",
                    "rate", rate, "burst", "64kbit", "latency", "100ms"], check=True, capture_output=True)


def crash_loop(bed):
    options = testbed.options
    seed = options.seed if options.seed is not None else random.randrange(1 << 32)
    loop = Loop(bed, seed)
    loop.warm_up()
    started = time.monotonic()
    try:
        while (sum(loop.kills.values()) < options.kills if options.kills
               else time.monotonic() - started < options.seconds):
            loop.round()
    except Failure as failure:
        loop.report(time.monotonic() - started)
        raise Failure(f"seed {seed}, kill {sum(loop.kills.values())}: {failure}") from None
    loop.report(time.monotonic() - started)
    median = sorted(loop.start_times)[len(loop.start_times) // 2]
    check(median < START_MEDIAN_LIMIT_S, f"a restarted copy took a median {median:.3f} s to answer")
    for host in loop.hosts:
        check(host.stop() == 0, f"{host.name} exited with {host.exit_status}")
        check(read_store(host)[0] == ["ok"], f"{host.name}'s store at the end")


# ---- the configuration files ---------------------------------------------------------------------


def settings_file_kills(bed):
    seed = testbed.options.seed if testbed.options.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    copy = bed.host("solo")
    kills = {"set_display_name": 0, "save_settings": 0, "set_interface_enabled": 0}
    in_flight = 0
    for _ in range(30):
        command = rng.choice(sorted(kills))
        stop = threading.Event()
        changing = threading.Event()
        seen = {}

        def change():
            # Back to back, so that a kill almost always lands in a change.
            current = dict(copy.snapshot()["settings"])
            while not stop.is_set():
                after = dict(current, disabledInterfaces=list(current["disabledInterfaces"]))
                if command == "set_display_name":
                    after["displayName"] = f"名前 {rng.randrange(10 ** 6)}"
                    args = {"displayName": after["displayName"]}
                elif command == "save_settings":
                    args = {"settings": current}
                else:
                    enabled = "lo" in current["disabledInterfaces"]
                    after["disabledInterfaces"] = [] if enabled else ["lo"]
                    args = {"name": "lo", "enabled": enabled}
                seen["change"] = (read_bytes(settings_path(copy)), settings_text(after))
                changing.set()
                try:
                    copy.call(command, **args)
                except Exception:
                    return
                seen["change"] = (settings_text(after), settings_text(after))
                current = after

        worker = threading.Thread(target=change, daemon=True)
        worker.start()
        # The kill is aimed into the changes, not into the snapshot that precedes them.
        check(changing.wait(30), f"seed {seed}: {command} never started")
        stop.wait(rng.uniform(0.05, 0.3))
        copy.kill()
        stop.set()
        worker.join(30)
        before, after = seen["change"]
        written = read_bytes(settings_path(copy))
        check(written in (before, after), f"seed {seed}: {command}: settings.json holds {written!r}, "
                                          f"neither {before!r} nor {after!r}")
        in_flight += before != after
        kills[command] += 1
        check(not unexpected_config_files(copy), f"the configuration folder: {os.listdir(copy.config)}")
        copy.start()
        check(copy.snapshot()["settings"] == settings_read(written), f"seed {seed}: the copy did not start with {written!r}")
    temps = leftover_temp_files(copy)

    # A first start writes identity.json: killed at any moment, the next start
    # finds either no identity or a whole one.
    fresh = bed.host("fresh", start=False)
    identities = set()
    for _ in range(15):
        shutil.rmtree(fresh.config)
        shutil.rmtree(fresh.data, ignore_errors=True)
        fresh.start(wait=False)
        time.sleep(rng.uniform(0.0, 0.05))
        fresh.kill()
        fresh.start()
        identity = json.loads(read_bytes(os.path.join(fresh.config, "identity.json")))
        check(identity["device_id"] == fresh.snapshot()["identity"]["deviceId"], "the identity read back")
        identities.add(identity["device_id"])
        check(not unexpected_config_files(fresh), f"the configuration folder: {os.listdir(fresh.config)}")
        fresh.kill()
    check(len(identities) == 15, "a fresh folder made an identity that another had")
    print(f"settings kills, seed {seed}: " + ", ".join(f"{c} {n}" for c, n in kills.items()) +
          f"; {in_flight} during a write; {len(temps)} temporary settings files left and started past; "
          f"15 first starts killed", flush=True)


if __name__ == "__main__":
    testbed.run([settings_file_kills, crash_loop], add_options=add_options, budget=budget)
