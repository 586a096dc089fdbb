#!/usr/bin/env python3
"""A scripted other side of the link speed check, on Python's own ssl module.

The speed tests run it against the messenger to check the "speed_run" stream
from the bytes up, with TLS code this project did not write:

  responder   serves the messenger's requests (identity probe, automatic
              connection, then "speed_offer", "speed_status", "ping",
              "speed_cancel" and one "speed_run" stream) and plays the
              responder's half of the stream
  requester   offers a check to the messenger, polls until the messenger's
              user accepts it, and plays the requester's half of the stream

Scripts (--script) make this side misbehave at one point:
  honest            (default) nothing
  unsupported       responder: answers the offer with "unsupported_request"
  wrong-echo        responder: echoes 4 in the exchange with index 3;
                    requester: sends 1 in the first exchange
  bad-latency       requester: sends the latency -1
  bad-report        the first measurement report this side computes carries a
                    negative currentMbps
  incomplete-final  the answer to the end marker has complete false
  odd-metrics       the reports this side computes are valid but unusual
                    (a "+" and leading zeros in bytes, many digits), so the
                    test can see that the messenger keeps them as they came

The receiving half checks the sender's block sizes against the block target
of each report it gave, the warm-up length and the measurement length; the
sending half keeps to the same rules itself. A responder reports scripted
rates during the warm-up (negative, huge, tiny) to steer the block target.

On the end of the stream (or where the messenger broke it off) one JSON line
goes to standard output: what was received and sent, the violations found
("violations": empty when the messenger kept every rule) and "broken" (the
step at which the connection ended early, or null). Exit status 0, or 1 when
this side could not run at all (reason on standard error).
"""
import argparse
import json
import math
import os
import socket
import ssl
import struct
import sys
import threading
import time
import uuid

# No compiled copy of the shared module is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tls_peer  # noqa: E402  (the handshakes and frames, shared with the identity tests)
from tls_peer import (  # noqa: E402
    HANDSHAKE_LIMIT,
    Own,
    Refused,
    check,
    check_identity,
    client_context,
    frame_bytes,
    probe,
    read_frame,
    read_line,
    recv_exact,
    write_frame,
    write_line,
)

REPORT_REQUEST = 0
WARMUP_END = 0xFFFFFFFF
END_MARKER = 0xFFFFFFFE
MAX_UNIT = 65536
MIN_TARGET = 16384
MAX_TARGET = 1048576
ECHOES = 10
REPORT_INTERVAL = 0.25
MAX_LISTED_VIOLATIONS = 10

# Rates a responder reports during the upload warm-up, one per report, to
# drive the sender's block target through its bounds.
WARMUP_RATES = [1.0, 0.4, 0.52432, 33.5544, 40.0, -5.0, 1e300, 0.0]


def block_target(mbps):
    x = mbps * 1000000.0 * 0.125 * 0.25
    if math.isnan(x) or x < 0:
        n = 0
    elif x >= 18446744073709551616.0:
        n = (1 << 64) - 1
    else:
        n = int(x)
    return min(max(n, MIN_TARGET), MAX_TARGET)


def header_bytes(value):
    return struct.pack(">I", value)


class Summary:
    def __init__(self):
        self.out = {"violations": [], "broken": None}
        self.lock = threading.Lock()

    def violation(self, text):
        # The first few tell what went wrong; the count tells how often.
        with self.lock:
            self.out["violationCount"] = self.out.get("violationCount", 0) + 1
            if len(self.out["violations"]) < MAX_LISTED_VIOLATIONS:
                self.out["violations"].append(text)

    def set(self, key, value):
        with self.lock:
            self.out[key] = value

    def emit(self):
        with self.lock:
            print(json.dumps(self.out, ensure_ascii=False), flush=True)


def read_number_frame(tls):
    value = read_frame(tls)
    check(isinstance(value, (int, float)) and not isinstance(value, bool), "expected a number, got %r" % (value,))
    return value


# ---- the bulk phases ----------------------------------------------------------------------


class Receiver:
    """The receiving half of one direction; checks what the sender does."""

    def __init__(self, tls, summary, name, script, scripted_warmup):
        self.tls = tls
        self.summary = summary
        self.name = name
        self.script = script
        self.scripted_warmup = scripted_warmup

    def metric(self, total, previous, phase_start, timer, final, reports_in_phase, warmup):
        now = time.monotonic()
        seconds = max(now - phase_start, 0.000001)
        interval = max(now - timer, 0.000001)
        current = (total - previous) * 8.0 / interval / 1e6
        average = total * 8.0 / seconds / 1e6
        if warmup and self.scripted_warmup:
            current = WARMUP_RATES[reports_in_phase % len(WARMUP_RATES)]
        bytes_text = str(total)
        if not warmup and self.script == "odd-metrics":
            bytes_text = "+000" + str(total)
            seconds = seconds + 1e-13
        if not warmup and self.script == "bad-report":
            current = -1.0
        complete = final
        if final and self.script == "incomplete-final":
            complete = False
        return {
            "bytes": bytes_text,
            "seconds": seconds,
            "currentMbps": current,
            "averageMbps": average,
            "complete": complete,
        }

    def run(self, started_at):
        """started_at: a moment here before the sender can have begun the warm-up,
        taken before this side sent what the sender waits for. A moment after
        that would read late by however long this process was kept off the
        processor, and the warm-up short."""
        tls = self.tls
        warmup = True
        phase_start = timer = time.monotonic()
        total = previous = 0
        target = MIN_TARGET
        units = []
        reports = 0
        reported = []
        final = None
        warmup_seconds = measure_seconds = None
        warmup_end_at = None
        while True:
            (header,) = struct.unpack(">I", recv_exact(tls, 4))
            if header in (REPORT_REQUEST, END_MARKER):
                is_final = header == END_MARKER
                self.check_interval(units, target, timer, is_final)
                m = self.metric(total, previous, phase_start, timer, is_final, reports, warmup)
                if not warmup:
                    reported.append(m)
                write_frame(tls, m)
                timer = time.monotonic()
                target = block_target(m["currentMbps"])
                units = []
                reports += 1
                if is_final:
                    final = m
                    measure_seconds = time.monotonic() - warmup_end_at
                    break
                previous = total
            elif header == WARMUP_END:
                warmup_end_at = time.monotonic()
                warmup_seconds = warmup_end_at - started_at
                # What the sender sent since its last warm-up report is not checked: the end of the
                # warm-up cuts that interval short.
                units = []
                write_frame(tls, True)
                warmup = False
                phase_start = timer = time.monotonic()
                total = previous = 0
                reports = 0
            else:
                check(header <= MAX_UNIT, "%s: data header %d" % (self.name, header))
                recv_exact(tls, header)
                units.append(header)
                total += header
        self.summary.set(
            self.name,
            {
                "warmupSeconds": warmup_seconds,
                "measureSeconds": measure_seconds,
                "final": final,
                "reports": len(reported),
            },
        )
        return final

    def check_interval(self, units, target, timer, is_final):
        """The units between two reports: full 64 KiB units and one remainder,
        adding up to the target, unless the 250 ms timer ended the interval
        early (then every unit is a full one). No interval is empty: a report
        only falls due after a unit, and the end marker takes its place."""
        what = "end" if is_final else "report"
        if not units:
            self.summary.violation("%s: %s after an empty interval" % (self.name, what))
            return
        total = sum(units)
        if total == target:
            expected = [MAX_UNIT] * (target // MAX_UNIT) + ([target % MAX_UNIT] if target % MAX_UNIT else [])
            if units != expected:
                self.summary.violation("%s: units %r for target %d" % (self.name, units[:8], target))
            return
        elapsed = time.monotonic() - timer
        if total > target or any(u != MAX_UNIT for u in units) or elapsed < REPORT_INTERVAL * 0.8:
            self.summary.violation(
                "%s: %s after %d of %d bytes (%d units) and %.3f s" % (self.name, what, total, target, len(units), elapsed)
            )


class Sender:
    """The sending half of one direction, kept to the sender's rules (the
    final report takes the place of the one that falls due at the end)."""

    def __init__(self, tls, summary, name, warmup, measure):
        self.tls = tls
        self.summary = summary
        self.name = name
        self.warmup = warmup
        self.measure = measure
        # When the end marker was about to go out.
        self.ending_at = None

    def ask(self, header):
        self.tls.sendall(header_bytes(header))
        return read_frame(self.tls)

    def run(self):
        payload = os.urandom(MAX_UNIT)
        start = timer = time.monotonic()
        target = MIN_TARGET
        sent = 0
        warmup = True
        final = None
        while True:
            if warmup and time.monotonic() - start >= self.warmup:
                check(self.ask(WARMUP_END) is True, "%s: warm-up end not answered true" % self.name)
                start = timer = time.monotonic()
                sent = 0
                warmup = False
            n = min(target - sent, MAX_UNIT)
            self.tls.sendall(header_bytes(n) + payload[:n])
            sent += n
            now = time.monotonic()
            if sent >= target or now - timer >= REPORT_INTERVAL:
                if not warmup and now - start >= self.measure:
                    # Taken before the marker goes out: the peer begins its next
                    # step only once it has the marker.
                    self.ending_at = time.monotonic()
                    final = self.ask(END_MARKER)
                    break
                report = self.ask(REPORT_REQUEST)
                target = block_target(report["currentMbps"])
                timer = time.monotonic()
                sent = 0
        self.summary.set(self.name, {"final": final})
        return final


# ---- the responder --------------------------------------------------------------------------


class Responder:
    def __init__(self, args, own, summary):
        self.args = args
        self.own = own
        self.summary = summary
        self.done = threading.Event()
        self.polls = 0

    def handle(self, conn):
        conn.settimeout(tls_peer.TIMEOUT)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        line = read_line(conn)
        if line == "TLM_IDENTITY 1":
            write_frame(conn, self.own.identity)
            conn.close()
            return
        check(line == "TLM_AUTO_TLS 1", "unexpected line %r" % line)
        plain = read_frame(conn, HANDSHAKE_LIMIT)
        client_cert = check_identity(plain["identity"])
        write_line(conn, "TLM_AUTO_TLS_OK 1")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.own.cert_file, self.own.key_file)
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(cadata=client_cert)
        tls = context.wrap_socket(conn, server_side=True)
        try:
            check(read_frame(tls, HANDSHAKE_LIMIT) == plain, "hello inside TLS differs")
            write_frame(tls, self.own.hello)
            envelope = read_frame(tls)
            data = envelope.get("data") or {}
            kind = data.get("type")
            if kind == "speed_run":
                self.speed_run(tls)
                return
            write_frame(tls, self.reply(kind, data))
        finally:
            tls.close()

    def reply(self, kind, data):
        script = self.args.script
        if kind == "ping":
            return {"ok": True, "displayName": "python peer", "presence": "online"}
        if kind == "speed_offer":
            if script == "unsupported":
                self.done.set()
                return {"error": "unsupported_request"}
            self.summary.set("checkId", data.get("checkId"))
            return {"supported": True}
        if kind == "speed_status":
            # A few polls in "offered" first, so the requester's waiting is exercised.
            self.polls += 1
            return {"status": "offered" if self.polls < 3 else "accepted"}
        if kind == "speed_cancel":
            return {"status": "canceled"}
        return {"error": "unsupported_request"}

    def speed_run(self, tls):
        step = "ready"
        try:
            write_frame(tls, {"ready": True})
            step = "latency"
            for i in range(ECHOES):
                n = read_number_frame(tls)
                if n != i:
                    self.summary.violation("echo %d carried %r" % (i, n))
                # The requester sends its latency and then warms up only after the last echo.
                before_last_echo = time.monotonic()
                write_frame(tls, 4 if (i == 3 and self.args.script == "wrong-echo") else n)
            latency = read_number_frame(tls)
            self.summary.set("latencyMs", latency)
            step = "upload"
            Receiver(tls, self.summary, "upload", self.args.script, True).run(before_last_echo)
            step = "download"
            Sender(tls, self.summary, "download", self.args.warmup, self.args.measure).run()
            step = "ok"
            write_frame(tls, {"ok": True})
            check(read_frame(tls) == {"ok": True}, "closing frame")
            step = None
        except (Refused, OSError, ssl.SSLError, ValueError, KeyError) as e:
            self.summary.set("brokenBy", "%s: %s" % (type(e).__name__, e))
        finally:
            self.summary.set("broken", step)
            self.done.set()

    def serve(self):
        with socket.create_server(("127.0.0.1", 0)) as listener:
            port = listener.getsockname()[1]
            self.own.hello["port"] = port
            print(port, flush=True)
            listener.settimeout(0.2)
            deadline = time.monotonic() + self.args.lifetime
            while not self.done.is_set() and time.monotonic() < deadline:
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    continue
                threading.Thread(target=self.guarded, args=(conn,), daemon=True).start()
            if not self.done.is_set():
                self.summary.set("broken", "never ran")

    def guarded(self, conn):
        try:
            self.handle(conn)
        except (Refused, OSError, ssl.SSLError, ValueError, KeyError):
            # A connection that fails (a peer check racing the end) is not the run's business.
            pass


# ---- the requester --------------------------------------------------------------------------


class Requester:
    def __init__(self, args, own, summary):
        self.args = args
        self.own = own
        self.summary = summary
        self.server = probe(args.port)
        self.server_cert = bytes(self.server["certificate"])
        self.check_id = str(uuid.uuid4())

    def open(self):
        sock = tls_peer.connect(self.args.port)
        sock.sendall(b"TLM_AUTO_TLS 1\n" + frame_bytes(self.own.hello))
        answer = read_line(sock)
        if answer != "TLM_AUTO_TLS_OK 1":
            raise Refused("refused: %s %r" % (answer, read_frame(sock, HANDSHAKE_LIMIT)))
        tls = client_context(self.own, self.server_cert).wrap_socket(sock, server_hostname=tls_peer.SERVER_NAME)
        write_frame(tls, self.own.hello)
        read_frame(tls, HANDSHAKE_LIMIT)
        return tls

    def envelope(self, data):
        return {"data": data, "deviceId": self.own.identity["deviceId"], "version": 1}

    def request(self, kind):
        with self.open() as tls:
            write_frame(tls, self.envelope({"checkId": self.check_id, "type": kind}))
            return read_frame(tls)

    def run(self):
        self.summary.set("checkId", self.check_id)
        offer = self.request("speed_offer")
        check(offer == {"supported": True}, "offer answered %r" % (offer,))
        print("offered", flush=True)
        deadline = time.monotonic() + 30
        while True:
            status = self.request("speed_status").get("status")
            if status == "accepted":
                break
            check(status == "offered" and time.monotonic() < deadline, "status %r" % (status,))
            time.sleep(0.25)
        tls = self.open()
        step = "ready"
        script = self.args.script
        try:
            write_frame(tls, self.envelope({"checkId": self.check_id, "type": "speed_run"}))
            ready = read_frame(tls)
            check(ready == {"ready": True}, "ready answered %r" % (ready,))
            step = "latency"
            samples = []
            for i in range(ECHOES):
                sent = 1 if (i == 0 and script == "wrong-echo") else i
                t0 = time.monotonic()
                write_frame(tls, sent)
                echo = read_number_frame(tls)
                samples.append((time.monotonic() - t0) * 1000.0)
                if echo != sent:
                    self.summary.violation("echo of %d came back as %r" % (sent, echo))
            samples.sort()
            latency = -1.0 if script == "bad-latency" else (samples[4] + samples[5]) * 0.5
            write_frame(tls, latency)
            self.summary.set("latencyMs", latency)
            step = "upload"
            upload = Sender(tls, self.summary, "upload", self.args.warmup, self.args.measure)
            upload.run()
            step = "download"
            Receiver(tls, self.summary, "download", script, False).run(upload.ending_at)
            step = "ok"
            check(read_frame(tls) == {"ok": True}, "closing frame")
            write_frame(tls, {"ok": True})
            step = None
        except (Refused, OSError, ssl.SSLError, ValueError, KeyError) as e:
            self.summary.set("brokenBy", "%s: %s" % (type(e).__name__, e))
        finally:
            self.summary.set("broken", step)
            tls.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["responder", "requester"])
    parser.add_argument("--port", type=int, default=0, help="the messenger's port (requester)")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--device-id", required=True)
    parser.add_argument("--name", default="python peer")
    parser.add_argument("--own-port", type=int, default=24250)
    parser.add_argument(
        "--script",
        default="honest",
        choices=["honest", "unsupported", "wrong-echo", "bad-latency", "bad-report", "incomplete-final", "odd-metrics"],
    )
    parser.add_argument("--warmup", type=float, default=1.0, help="this side's warm-up as sender, seconds")
    parser.add_argument("--measure", type=float, default=5.0, help="this side's measurement as sender, seconds")
    parser.add_argument("--lifetime", type=float, default=60.0, help="responder: give up after this long")
    args = parser.parse_args()
    summary = Summary()
    try:
        own = Own(args)
        if args.mode == "responder":
            Responder(args, own, summary).serve()
        else:
            Requester(args, own, summary).run()
    except (Refused, OSError, ssl.SSLError, ValueError, KeyError) as e:
        print("%s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    summary.emit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
