"""A simulated LAN of network namespaces for several copies of the messenger.

Each copy is one `peer-host` process in a network namespace of its own. The
namespaces meet through veth pairs on a bridge that lives in one more
namespace, so no interface of the calling process's network is created,
changed or used, and no firewall of the machine sees the traffic. Every name
carries a prefix unique to the run ("tlm" and six hex digits), so runs side by
side do not meet.

Everything the bed makes is removed when it closes: on a normal end, on a
failure (the runner closes it in a `finally`), at interpreter exit (atexit),
on SIGTERM, and when the runner's own time limit fires. The copies are started
with the parent-death signal set, so they end with the test even when the test
is killed outright; a later bed sweeps the namespaces of runs whose process is
gone.

Commands go to a copy as JSON lines on its standard input; one thread per copy
reads its standard output and files each reply under its id and counts the
"state-changed" events, so that a test can wait on state instead of time.

Sockets into a namespace are made on a short-lived thread that has joined the
namespace (setns works per thread); the socket stays in that namespace and can
be used from any thread afterwards.
"""
import argparse
import atexit
import concurrent.futures
import ctypes
import glob
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid

# CTest's SKIP_RETURN_CODE for these scripts.
SKIP = 77
DEFAULT_PORT = 24250
# The longest any one scenario script may run before it fails and cleans up;
# CTest's own TIMEOUT for the scripts is longer, so the bed always gets to clean.
SCRIPT_BUDGET_S = 240
# The line a copy writes for every "state-changed" event.
EVENT_LINE = {"event": "state-changed"}
# A line of a sanitizer's report on a copy's standard error: every
# sanitizer's own heading, and the undefined-behaviour checks' one-line form.
SANITIZER_REPORT = re.compile(r"(Address|Leak|Thread|UndefinedBehavior|Memory)Sanitizer|: runtime error: ")
# Two subnets reserved for documentation: nothing real answers there.
SUBNET_A = "198.51.100"
SUBNET_B = "203.0.113"

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_runs_dir = os.path.join(tempfile.gettempdir(), "tlm-testbed-runs")


class Failure(AssertionError):
    """A scenario's expectation that did not hold."""


class CommandError(Exception):
    """A command that answered with an error text."""

    def __init__(self, cmd, text):
        super().__init__(f"{cmd}: {text}")
        self.cmd = cmd
        self.text = text


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=20.0, interval=0.02):
    """Polls `probe` until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


# ---- namespaces and sockets ------------------------------------------------------


def ip(*args, ns=None):
    command = ["ip"] + (["-n", ns] if ns else []) + list(args)
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip()}")
    return done.stdout


def in_namespace(ns, fn):
    """Runs `fn` on a thread that has joined the network namespace `ns`."""
    outcome = {}

    def body():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    errno = ctypes.get_errno()
                    raise OSError(errno, f"setns {ns}: {os.strerror(errno)}")
            finally:
                os.close(fd)
            outcome["value"] = fn()
        except BaseException as error:  # handed to the caller's thread
            outcome["error"] = error

    thread = threading.Thread(target=body, name=f"netns {ns}")
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def recv_exact(sock, count):
    out = bytearray()
    while len(out) < count:
        chunk = sock.recv(count - len(out))
        if not chunk:
            raise Failure(f"connection ended after {len(out)} of {count} bytes")
        out += chunk
    return bytes(out)


def read_line(sock):
    """One line of the plain phase, without its line feed."""
    out = bytearray()
    while True:
        byte = recv_exact(sock, 1)
        if byte == b"\n":
            return out.decode("utf-8")
        out += byte


def frame(value):
    """`value` as one frame: its compact JSON text after a four-byte big-endian length."""
    body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return struct.pack(">I", len(body)) + body


def read_frame(sock):
    """The JSON value of the next frame."""
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return json.loads(recv_exact(sock, length))


def automatic_hello(source, target, hello):
    """A connection from `source` to the copy `target` that asked for an
    automatic connection with `hello`: the socket, with None once the copy
    agreed to TLS or with the copy's refusal text. The caller closes it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    sock.settimeout(30)
    try:
        sock.bind((source, 0))
        sock.connect((target.address, target.port))
        sock.sendall(b"TLM_AUTO_TLS 1\n" + frame(hello))
        if read_line(sock) != "TLM_AUTO_TLS_OK 1":
            return sock, read_frame(sock).get("error")
        return sock, None
    except BaseException:
        sock.close()
        raise


def hello_over_tls(sock, context, hello):
    """TLS over `sock`, then `hello` again and the copy's own hello read,
    which the copy sends once it registered the device: the TLS socket."""
    tls = context.wrap_socket(sock)
    tls.sendall(frame(hello))
    read_frame(tls)
    return tls


def closed_by_server(sock, timeout):
    """Whether the server ends `sock` within `timeout` seconds (EOF or reset)."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def _live(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _sweep_dead_runs():
    """Removes the namespaces of earlier runs whose process no longer exists."""
    try:
        markers = os.listdir(_runs_dir)
    except FileNotFoundError:
        return
    try:
        existing = [line.split()[0] for line in ip("netns", "list").splitlines() if line.strip()]
    except RuntimeError:
        existing = []
    for prefix in markers:
        marker = os.path.join(_runs_dir, prefix)
        try:
            with open(marker, encoding="ascii") as f:
                pid = int(f.read().strip() or "0")
        except (OSError, ValueError):
            continue
        if pid and _live(pid):
            continue
        for ns in existing:
            if ns.startswith(prefix + "-"):
                subprocess.run(["ip", "netns", "delete", ns], capture_output=True, check=False)
        for folder in glob.glob(os.path.join(tempfile.gettempdir(), prefix + "-*")):
            shutil.rmtree(folder, ignore_errors=True)
        try:
            os.unlink(marker)
        except OSError:
            pass


def namespaces_unavailable():
    """Why this process cannot build the bed, or None when it can."""
    if os.geteuid() != 0:
        return "making network namespaces needs root"
    if shutil.which("ip") is None or shutil.which("setpriv") is None:
        return "needs `ip` (iproute2) and `setpriv` (util-linux)"
    probe = "tlm" + secrets.token_hex(3) + "-probe"
    try:
        ip("netns", "add", probe)
    except RuntimeError as error:
        return f"cannot make a network namespace here ({error})"
    subprocess.run(["ip", "netns", "delete", probe], capture_output=True, check=False)
    return None


# ---- one copy ------------------------------------------------------------------


class Host:
    """One copy of the messenger, `peer-host`, in its own namespace."""

    def __init__(self, bed, name, ns, interface, addresses, folder, port, args=()):
        self.bed = bed
        self.name = name
        self.ns = ns
        self.interface = interface
        self.addresses = list(addresses)  # "a.b.c.d/len" as given to `ip addr`
        self.config = os.path.join(folder, "config")
        self.data = os.path.join(folder, "data")
        self.port = port
        # Further options of peer-host, such as a test's speed check durations.
        self.args = list(args)
        self.proc = None
        self.exit_status = None
        self._device_id = None
        self._lock = threading.Condition()
        self._replies = {}
        self._answered = set()
        self._faults = []
        self._stderr = []
        self._next_id = 1
        self.events = 0
        self.starts = 0
        # The starts that a kill ended, whose last line may be cut short.
        self._killed = set()

    # -- the process --

    @property
    def address(self):
        """The first LAN address, without its prefix length."""
        return self.addresses[0].split("/")[0]

    def write_settings(self):
        os.makedirs(self.config, exist_ok=True)
        record = {"displayName": self.name, "port": self.port}
        with open(os.path.join(self.config, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)

    def start(self, wait=True):
        """Starts the copy; with `wait`, returns once it answers its first call."""
        check(self.proc is None, f"{self.name} is already running")
        command = ["setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", self.ns, self.bed.peer_host,
                   "--config", self.config, "--data", self.data, *self.args]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, close_fds=True)
        self.exit_status = None
        self.starts += 1
        generation = self.starts
        self._readers = [
            threading.Thread(target=self._read_output, args=(self.proc.stdout, generation), daemon=True),
            threading.Thread(target=self._read_errors, args=(self.proc.stderr,), daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        if not wait:
            return self
        # The host reads its first call only once the service has started, so
        # this answer means the copy listens and has sent its first "discover":
        # a copy started after it is heard.
        self._device_id = self.snapshot()["identity"]["deviceId"]
        return self

    def _read_output(self, stream, generation):
        for raw in stream:
            arrived = time.monotonic()
            text = raw.decode("utf-8", errors="replace").rstrip("\n")
            try:
                line = json.loads(text)
            except ValueError:
                line = None
            with self._lock:
                if line == EVENT_LINE:
                    self.events += 1
                elif isinstance(line, dict) and "id" in line and ("ok" in line) != ("err" in line):
                    key = (generation, line["id"])
                    if key in self._answered or key in self._replies:
                        self._faults.append(f"second reply for id {line['id']}: {text}")
                    else:
                        self._replies[key] = (line, arrived)
                elif raw.endswith(b"\n") or generation not in self._killed:
                    # Only a kill may cut a line short.
                    self._faults.append(f"unexpected output line: {text[:500]}")
                self._lock.notify_all()
        with self._lock:
            self._lock.notify_all()

    def _read_errors(self, stream):
        for raw in stream:
            with self._lock:
                self._stderr.append(raw.decode("utf-8", errors="replace").rstrip("\n"))

    def stop(self, timeout=20.0):
        """Closes standard input, as the end of a session does; the exit status."""
        check(self.proc is not None, f"{self.name} is not running")
        self.proc.stdin.close()
        try:
            self.exit_status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure(f"{self.name} did not exit within {timeout:g} s of its input closing")
        for reader in self._readers:
            reader.join(5)
        self.proc = None
        self.check_output()
        return self.exit_status

    def kill(self):
        if self.proc is None:
            return
        self._killed.add(self.starts)
        try:
            self.proc.kill()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.proc = None

    def check_output(self):
        with self._lock:
            faults = list(self._faults)
        check(not faults, f"{self.name}: " + "; ".join(faults))

    def error_output(self):
        with self._lock:
            return "\n".join(self._stderr)

    def check_no_sanitizer_report(self):
        """Fails on a sanitizer's report in anything the copy wrote, in any of
        its starts: one the test killed may have reported before its end."""
        with self._lock:
            reported = any(SANITIZER_REPORT.search(line) for line in self._stderr)
        check(not reported, f"{self.name} reported a fault:\n{self.error_output()}")

    # -- commands --

    def send(self, cmd, args):
        """Writes one call; its id, to collect the reply with `reply`."""
        check(self.proc is not None, f"{self.name} is not running")
        with self._lock:
            call_id = self._next_id
            self._next_id += 1
        line = json.dumps({"id": call_id, "cmd": cmd, "args": args}, ensure_ascii=False) + "\n"
        self.proc.stdin.write(line.encode("utf-8"))
        self.proc.stdin.flush()
        return call_id

    def reply(self, call_id, timeout=30.0):
        return self.timed_reply(call_id, timeout)[0]

    def timed_reply(self, call_id, timeout=30.0):
        """The reply line and the monotonic instant at which it was read."""
        key = (self.starts, call_id)
        deadline = time.monotonic() + timeout
        with self._lock:
            while key not in self._replies:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"{self.name}: no reply to call {call_id} within {timeout:g} s")
                if self.proc is None or self.proc.poll() is not None:
                    raise Failure(f"{self.name} exited without answering call {call_id}:\n{self.error_output()}")
                self._lock.wait(min(left, 0.5))
            self._answered.add(key)
            return self._replies.pop(key)

    def try_call(self, cmd, _timeout=30.0, **args):
        """(True, result) or (False, error text)."""
        line = self.reply(self.send(cmd, args), _timeout)
        if "ok" in line:
            return True, line["ok"]
        return False, line["err"]

    def call(self, cmd, _timeout=30.0, **args):
        ok, value = self.try_call(cmd, _timeout, **args)
        if not ok:
            raise CommandError(cmd, value)
        return value

    def refused(self, cmd, **args):
        """The error text of a call that must fail."""
        ok, value = self.try_call(cmd, **args)
        check(not ok, f"{self.name}: {cmd} {args} should have failed but gave {value!r}")
        return value

    def wait_event(self, seen, timeout):
        """Waits until more than `seen` events have been written; the count."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self.events <= seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
            return self.events

    # -- state --

    def snapshot(self):
        return self.call("snapshot")

    @property
    def device_id(self):
        if self._device_id is None:
            self._device_id = self.snapshot()["identity"]["deviceId"]
        return self._device_id

    def peer(self, device_id, snapshot=None):
        """The snapshot's entry for `device_id`, or None."""
        for entry in (snapshot or self.snapshot())["peers"]:
            if entry["deviceId"] == device_id:
                return entry
        return None

    def trusted_peer(self, other, timeout=20.0):
        """Waits until `other` is listed here as trusted; its entry."""
        return wait_for(f"{self.name} to list {other.name} as trusted",
                        lambda: (lambda p: p if p and p["trusted"] else None)(self.peer(other.device_id)),
                        timeout)

    def listening(self, snapshot=None):
        """The addresses with a listener, from the snapshot's interface rows."""
        rows = (snapshot or self.snapshot())["interfaces"]
        return {row["address"] for row in rows if row["listening"]}

    def wait_listening(self, address, timeout=10.0):
        return wait_for(f"{self.name} to listen on {address}", lambda: address in self.listening(), timeout)

    def messages(self, peer, **args):
        return self.call("list_messages", peerId=peer.device_id if isinstance(peer, Host) else peer, **args)

    def settled(self, peer, message_id, timeout=30.0):
        """The status of this copy's message to `peer` once its delivery has
        ended: anything but "pending" and "sending"."""
        def ended():
            status = next((m["status"] for m in self.messages(peer) if m["messageId"] == message_id), None)
            return status if status not in (None, "pending", "sending") else None
        return wait_for(f"{self.name}'s message to settle", ended, timeout)

    # -- the network, from inside this copy's namespace --

    def ip(self, *args):
        return ip(*args, ns=self.ns)

    def connect(self, address, port=None, timeout=3.0, source=None):
        """A TCP connection made from this namespace, from the local address
        `source` when one is given; raises OSError on failure."""
        target = (address, port or self.port)

        def make():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
            sock.settimeout(timeout)
            try:
                if source:
                    sock.bind((source, 0))
                sock.connect(target)
            except BaseException:
                sock.close()
                raise
            return sock

        return in_namespace(self.ns, make)

    def established(self, address, port=None):
        """How many established TCP sockets of this namespace have the local
        end (address, port): the served side of connections to a listener."""
        return self.sockets("established", address, port)

    def sockets(self, state, address, port=None):
        """How many TCP sockets of this namespace in `state` (as `ss` names
        it) have the local end (address, port); "close-wait": connections
        that the far end has closed and this copy has not ended yet."""
        done = subprocess.run(["ip", "netns", "exec", self.ns, "ss", "-Htn", "state", state,
                               "src", f"{address}:{port or self.port}"],
                              capture_output=True, text=True, check=True)
        return len([line for line in done.stdout.splitlines() if line.strip()])

    def can_connect(self, address, port=None, timeout=2.0):
        try:
            self.connect(address, port, timeout).close()
            return True
        except OSError:
            return False

    def probe_identity(self, address, port=None, timeout=5.0, source=None):
        """The public identity that the listener at (address, port) gives a
        plain identity probe: proof that a worker there serves connections."""
        sock = self.connect(address, port, timeout, source=source)
        try:
            sock.sendall(b"TLM_IDENTITY 1\n")
            return read_frame(sock)
        finally:
            sock.close()


# ---- the bed ----------------------------------------------------------------------


class Testbed:
    """Namespaces, one bridge and the copies of one run."""

    def __init__(self, peer_host=None):
        # None for a bed whose copies are started by the caller (the desktop tests).
        self.peer_host = os.path.abspath(peer_host) if peer_host else None
        if peer_host and not os.access(self.peer_host, os.X_OK):
            raise Failure(f"no peer-host program at {self.peer_host}")
        _sweep_dead_runs()
        self.prefix = "tlm" + secrets.token_hex(3)
        os.makedirs(_runs_dir, exist_ok=True)
        self._marker = os.path.join(_runs_dir, self.prefix)
        with open(self._marker, "w", encoding="ascii") as f:
            f.write(str(os.getpid()))
        self.root = tempfile.mkdtemp(prefix=self.prefix + "-")
        self.namespaces = []
        self.hosts = []
        self.lan = None
        self.mounts = []
        self._closed = False
        atexit.register(self.close)

    def _namespace(self, suffix):
        name = f"{self.prefix}-{suffix}"
        ip("netns", "add", name)
        self.namespaces.append(name)
        ip("link", "set", "lo", "up", ns=name)
        return name

    def _bridge(self):
        if self.lan is None:
            self.lan = self._namespace("lan")
            ip("link", "add", "br0", "type", "bridge", ns=self.lan)
            ip("link", "set", "br0", "up", ns=self.lan)
        return self.lan

    def host(self, name, addresses=(), port=DEFAULT_PORT, start=True, args=()):
        """A copy in a new namespace, with a veth on the bridge carrying
        `addresses` ("a.b.c.d/len") when any are given; loopback only otherwise.
        `args` are further options of its peer-host."""
        index = len(self.hosts)
        ns = self._namespace(name)
        interface = None
        if addresses:
            lan = self._bridge()
            # At most 15 characters: "tlm" + 6 hex digits + role letter + index.
            interface = f"{self.prefix}h{index}"
            bridge_port = f"{self.prefix}b{index}"
            # Made inside the bridge's namespace with its other end placed
            # straight into the copy's: the caller's network never holds either.
            ip("link", "add", bridge_port, "type", "veth", "peer", "name", interface, "netns", ns, ns=lan)
            ip("link", "set", bridge_port, "master", "br0", "up", ns=lan)
            for address in addresses:
                # "brd +" as a DHCP client sets it: without it the interface
                # has no broadcast address and discovery sends to the address itself.
                ip("addr", "add", address, "brd", "+", "dev", interface, ns=ns)
            ip("link", "set", interface, "up", ns=ns)
            wait_for(f"{interface} to come up",
                     lambda: "LOWER_UP" in ip("-o", "link", "show", "dev", interface, ns=ns), 10.0)
        folder = os.path.join(self.root, name)
        copy = Host(self, name, ns, interface, addresses, folder, port, args)
        copy.write_settings()
        self.hosts.append(copy)
        if start:
            copy.start()
        return copy

    def tmpfs(self, mount_point, size):
        """A small file system of `size` ("4m") on `mount_point`, which must
        exist and be empty. Only in a script that runs with private mounts
        (`with_private_mounts`): the mount is then seen by this process and
        by the copies it starts afterwards, by nothing else, and it goes when
        the bed closes or at the latest with the script's mount namespace."""
        self.mounts.append(private_tmpfs(mount_point, size, f"{self.prefix}-fs"))
        return mount_point

    def close(self):
        if self._closed:
            return
        self._closed = True
        for copy in self.hosts:
            copy.kill()
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, check=False)
        for mount_point in reversed(self.mounts):
            subprocess.run(["umount", "--lazy", mount_point], capture_output=True, check=False)
        shutil.rmtree(self.root, ignore_errors=True)
        try:
            os.unlink(self._marker)
        except OSError:
            pass

    def diagnostics(self):
        parts = []
        for copy in self.hosts:
            text = copy.error_output()
            if text:
                parts.append(f"--- standard error of {copy.name}:\n{text}")
        return "\n".join(parts)


# ---- a host that mints identities -----------------------------------------------------

# The identities one address may enter within an hour; the flooding host
# takes as many addresses as its flood needs.
NEW_DEVICES_PER_ADDRESS = 8
# One subnet for the flooding host and the copies it floods: the
# same-network rule admits any address in it.
FLOOD_PREFIX = 15
# Connections the flooding host keeps going at once: far fewer than the
# user's workers, so none of them is ever closed to make room.
FLOOD_AT_ONCE = 6


def flood_address(n):
    """The n-th address of the flooding host, none of them a copy's
    (they are 198.18.0.x)."""
    return f"198.18.{1 + n // 250}.{1 + n % 250}"


def restart(copy):
    check(copy.stop() == 0, f"{copy.name} did not stop cleanly:\n{copy.error_output()}")
    copy.start()


def listed_at(user, copy):
    """Whether `user` lists `copy` as trusted where it is: the device under
    its id answers at its address, not some other that claimed the id."""
    entry = user.peer(copy.device_id)
    return entry is not None and entry["trusted"] and entry["host"] == copy.address


def delivered(sender, receiver, text):
    """`text` sent from `sender` to `receiver`, delivered and stored once."""
    message_id = sender.call("send_message", peerId=receiver.device_id, text=text)
    wait_for(f"{sender.name}'s message to {receiver.name} to be delivered",
             lambda: any(m["messageId"] == message_id and m["status"] == "delivered"
                         for m in sender.messages(receiver)))
    stored = [m for m in receiver.messages(sender) if m["messageId"] == message_id]
    check(len(stored) == 1 and stored[0]["text"] == text, f"{receiver.name} stored {stored}")


def chat_request(text):
    return {"type": "chat", "messageId": str(uuid.uuid4()), "text": text}


def chats_once(minter, source, target, device_id, certificate):
    """A flood device that pairs and sends one message on that connection."""
    return minter.pair(source, target, device_id, certificate, f"device at {source}", chat_request("hi"))


class Minter:
    """The flooding host: one namespace with many addresses on the user's
    link (flood_address), and certificates of its own, under which it
    claims any device id it likes and makes its devices say what it likes."""

    def __init__(self, bed, addresses):
        self.host = bed.host("minter", [f"{flood_address(0)}/{FLOOD_PREFIX}"], start=False)
        lines = "".join(f"addr add {flood_address(n)}/{FLOOD_PREFIX} dev {self.host.interface}\n"
                        for n in range(1, addresses))
        subprocess.run(["ip", "-n", self.host.ns, "-batch", "-"], input=lines, text=True, check=True)
        self.folder = os.path.join(bed.root, "minter-keys")
        os.makedirs(self.folder)
        self.certificates = [self.certificate() for _ in range(FLOOD_AT_ONCE)]
        # The first address no flood has used yet (see `fill`).
        self.unused_address = 0

    def certificate(self):
        """A fresh self-signed certificate: its TLS context and its DER bytes."""
        name = os.path.join(self.folder, uuid.uuid4().hex)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=x",
                        "-batch"], check=True, capture_output=True)
        with open(name + ".pem", encoding="ascii") as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.load_cert_chain(name + ".pem", name + ".key")
        return context, der

    def pair(self, source, target, device_id, certificate, name, data=None):
        """One automatic connection from `source` to the copy `target` under
        `device_id`: "paired" once the copy sent its hello (it registered the
        device), the copy's reason when it refused the hello, "closed" when
        it ended the connection after TLS. With `data`, the device then
        makes that request on the same connection, and an error in the
        reply is the outcome."""
        context, der = certificate
        identity = {"deviceId": device_id, "displayName": name, "presence": "online",
                    "certificate": list(der), "fingerprint": hashlib.sha256(der).hexdigest()}
        hello = {"version": 1, "identity": identity, "port": DEFAULT_PORT}
        sock, refusal = automatic_hello(source, target, hello)
        tls = None
        try:
            if refusal is not None:
                return refusal
            try:
                tls = hello_over_tls(sock, context, hello)
            except (Failure, ssl.SSLError, OSError):
                return "closed"
            if data is not None:
                tls.sendall(frame({"version": 1, "deviceId": device_id, "data": data}))
                reply = read_frame(tls)
                if "error" in reply or ("messageId" in data and reply.get("ack") != data["messageId"]):
                    return f"request not taken: {reply}"
            return "paired"
        finally:
            (tls or sock).close()

    def flood(self, target, addresses, per_address, visit=None, pace=None):
        """`per_address` fresh identities from each of `addresses`,
        FLOOD_AT_ONCE connections at a time, each address's one after
        another; the outcomes, counted. `visit(minter, source, target,
        device_id, certificate)` is what each device does and its outcome
        (by default it pairs and says nothing); with `pace`, the devices
        start at most that many a second in all."""
        visit = visit or (lambda minter, source, target, device_id, certificate:
                          minter.pair(source, target, device_id, certificate, f"device at {source}"))
        period = FLOOD_AT_ONCE / pace if pace else 0.0

        def worker(slot, share):
            outcomes = []
            next_start = time.monotonic()
            for source in share:
                for _ in range(per_address):
                    if period:
                        time.sleep(max(0.0, next_start - time.monotonic()))
                        next_start = max(next_start, time.monotonic()) + period
                    outcomes.append(visit(self, source, target, str(uuid.uuid4()), self.certificates[slot]))
            return outcomes

        began = time.monotonic()
        shares = [addresses[slot::FLOOD_AT_ONCE] for slot in range(FLOOD_AT_ONCE)]
        with concurrent.futures.ThreadPoolExecutor(FLOOD_AT_ONCE) as pool:
            runs = [pool.submit(in_namespace, self.host.ns, lambda s=slot, share=share: worker(s, share))
                    for slot, share in enumerate(shares)]
            outcomes = [outcome for run in runs for outcome in run.result()]
        counted = {}
        for outcome in outcomes:
            counted[outcome] = counted.get(outcome, 0) + 1
        print(f"{len(outcomes)} identities from {len(addresses)} addresses in {time.monotonic() - began:.1f} s: "
              f"{counted}", flush=True)
        return counted

    def fill(self, target, devices, visit=None, pace=None):
        """`devices` fresh identities from addresses no flood used before,
        each address's full share but the last's; the outcomes, counted."""
        counted = {}
        whole, rest = divmod(devices, NEW_DEVICES_PER_ADDRESS)
        waves = [(whole, NEW_DEVICES_PER_ADDRESS), (1 if rest else 0, rest)]
        for count, per_address in waves:
            if not count:
                continue
            addresses = [flood_address(n) for n in range(self.unused_address, self.unused_address + count)]
            self.unused_address += count
            for outcome, n in self.flood(target, addresses, per_address, visit, pace).items():
                counted[outcome] = counted.get(outcome, 0) + n
        return counted

    def claim(self, target, source, device_id, name):
        """`device_id` claimed with a certificate made for the claim."""
        certificate = self.certificate()
        return in_namespace(self.host.ns, lambda: self.pair(source, target, device_id, certificate, name))


# ---- private mounts --------------------------------------------------------------------

_PRIVATE_MOUNTS = "TLM_TESTBED_PRIVATE_MOUNTS"


def _private_mounts():
    return os.environ.get(_PRIVATE_MOUNTS) == str(os.getpid())


def private_tmpfs(mount_point, size, source):
    """Mounts a tmpfs of `size` ("4m") named `source` on `mount_point`, made
    if missing; only in a script that runs `with_private_mounts`. The mount
    point."""
    check(_private_mounts(), "a tmpfs needs the script's own mount namespace (with_private_mounts)")
    os.makedirs(mount_point, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", source, mount_point],
                   check=True, capture_output=True)
    return mount_point


def with_private_mounts():
    """Runs this script again in a mount namespace of its own whose mounts
    propagate nowhere, so that the file systems it mounts (`Testbed.tmpfs`)
    are its own and vanish with it, even when it is killed. Call it first in
    the script; without root it returns and `run` skips as usual."""
    if _private_mounts() or os.geteuid() != 0 or shutil.which("unshare") is None:
        return
    # The marker names the process that unshare becomes (it execs the script).
    script = (f'export {_PRIVATE_MOUNTS}=$$ && exec "$0" "$@"')
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                          sys.executable, "-B", *sys.argv])


# ---- the runner --------------------------------------------------------------------


class _OutOfTime(BaseException):
    pass


_budget_s = SCRIPT_BUDGET_S


def _on_alarm(signum, frame):
    raise _OutOfTime(f"the scenario script ran longer than {_budget_s} s")


def _on_term(signum, frame):
    raise SystemExit(128 + signum)


# The command line of the running script, for scenarios that take options of their own.
options = argparse.Namespace(sanitizers="")


def sanitized():
    """Whether the copies run a sanitizer build: one several times slower than
    the plain build, so that a figure that depends on how fast the copies
    answer, such as the share of chats a crowd lets through, is judged in the
    plain build only."""
    return bool(options.sanitizers)


def run(scenarios, add_options=None, budget=None):
    """Runs each scenario function on a bed of its own and exits with the
    outcome: 0 when all passed, 1 when any failed, 77 when no bed can be made.
    `add_options` may add a script's own options to the parser (the scenarios
    read them from `testbed.options`); `budget` gives the script's time limit
    in seconds for those options, SCRIPT_BUDGET_S when it is not given."""
    global options, _budget_s
    parser = argparse.ArgumentParser(description=sys.modules["__main__"].__doc__)
    parser.add_argument("--peer-host", required=True, help="path of the peer-host program")
    parser.add_argument("-k", dest="only", help="run only the scenarios whose name contains this")
    parser.add_argument("--sanitizers", default="",
                        help="the sanitizers peer-host was built with (TLM_SANITIZE), none when empty")
    if add_options:
        add_options(parser)
    options = parser.parse_args()

    reason = namespaces_unavailable()
    if reason:
        print(f"SKIP: these scenarios build their own network namespaces; {reason}.")
        sys.exit(SKIP)

    signal.signal(signal.SIGTERM, _on_term)
    signal.signal(signal.SIGALRM, _on_alarm)
    _budget_s = int(budget(options)) if budget else SCRIPT_BUDGET_S
    signal.alarm(_budget_s)
    passed = failed = 0
    for scenario in scenarios:
        if options.only and options.only not in scenario.__name__:
            continue
        started = time.monotonic()
        bed = Testbed(options.peer_host)
        try:
            scenario(bed)
            # Every copy still running ends as a session does, and cleanly.
            for copy in bed.hosts:
                if copy.proc is not None:
                    status = copy.stop()
                    check(status == 0, f"{copy.name} exited with {status}:\n{copy.error_output()}")
                copy.check_output()
                copy.check_no_sanitizer_report()
            passed += 1
            print(f"PASS {scenario.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
        except (Exception, _OutOfTime) as error:
            failed += 1
            print(f"FAIL {scenario.__name__}: {error}", flush=True)
            traceback.print_exc()
            print(bed.diagnostics(), flush=True)
        finally:
            bed.close()
    signal.alarm(0)
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed or not passed else 0)
