"""Benchmark of the main view with a store after months of use: stored
peers, 500 finished transfers of 4 files each and one conversation of 1,000
messages, written into a stopped copy's message store; then the program is
started on it and measured in its own web view. One run measures two stores,
20 peers and 1,000 peers (none of them answers), and prints each figure
beside its target, and a table of them all at the end:
- the whole application's CPU time while idle with the conversation open
  (the program and its WebKit processes, from /proc), in percent of one core;
  the display server is shown apart, not counted; and the program alone, at
  rest with only "main" open;
- "snapshot" posted from the page, round trip, divided by the same call made
  natively on the same folders through peer-host (its answer line read
  whole), medians;
- the page's script time per "snapshot" poll (the reply of "snapshot" and
  those of "list_messages" and "mark_read" that follow it in the same
  refresh) and per "speed_snapshot" poll, median and 95th percentile. Each
  reply's time runs from the resolution of the shell's promise to the next
  macrotask, so it holds everything the page runs for it: the envelope's
  parse, the view's code, the framework's update of the document and any
  layout that the code forces;
- the longest main-thread task of the page around a poll (99th percentile
  over the polls), seen as the longest gap between the beats of a 5 ms timer
  from the poll's post to the end of its last reply's work;
- apart, on a store of one peer with a conversation of 200 messages, all
  loaded: the web process's CPU at rest with the pointer resting, placed by
  the X server's test extension as a mouse would, over the sidebar and then
  over the history, in the first 10 s after it came to rest and after them.

And where the time goes: the same polls with the search narrowing the list
to one row, the document mutations per poll, each process's CPU by thread,
and, where perf is installed, a profile of the program and of its web
process by thread and by function.

Not a test: CI does not run it. Run through bench/chat_view.sh, which builds
the program and peer-host and runs this inside a network namespace of its
own.
"""
import argparse
import dataclasses
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
import xwindow  # noqa: E402
from desktop import check, wait_for  # noqa: E402

SPEED_TARGET_MS = 1.0
CONVERSATION_PEER = "端末 0001"
FILES_PER_TRANSFER = 4
HEARTBEAT_MS = 5
NATIVE_CALLS = 30
# Messages of the conversation loaded while the pointer rests over it.
RESTING_HISTORY = 200
# A pointer that comes to rest over a scrolling area costs most in the first
# seconds: the rest is measured from shortly after its arrival, in a first
# span and then in the rest of the measurement's time.
POINTER_ARRIVED_S = 1.0
POINTER_FIRST_S = 10.0


@dataclasses.dataclass(frozen=True)
class Targets:
    """What one store's figures are held to; None where none is set."""
    idle_cpu: float
    poll_median: float
    poll_p95: float
    stall_p99: float | None = None
    round_trip_ratio: float | None = None
    program_alone: float | None = None


@dataclasses.dataclass(frozen=True)
class RestTargets:
    """What the web process's CPU at rest under the pointer is held to."""
    rest_sidebar: float
    rest_history: float


REST_TARGETS = RestTargets(rest_sidebar=5.0, rest_history=5.0)
SMALL_STORE_TARGETS = Targets(idle_cpu=3.0, poll_median=8.0, poll_p95=16.0, round_trip_ratio=2.0)
LARGE_STORE_TARGETS = Targets(idle_cpu=6.0, poll_median=16.0, poll_p95=32.0, stall_p99=50.0, program_alone=2.0)
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Times every reply of the page's channel: the round trip, and the script
# time from the promise's resolution to the next macrotask. A message
# channel gives that macrotask without a timer's clamping. The document's
# mutations are counted by kind, to see what each poll rewrites. A timer
# beats every few milliseconds; a gap between two beats well over the period
# is a stretch in which the page's main thread ran no other task.
TIMING = """
const period = arguments[0];
const heartbeat = {last: performance.now(), gaps: []};
const beat = setInterval(() => {
  const now = performance.now();
  if (now - heartbeat.last > 2 * period) heartbeat.gaps.push([heartbeat.last, now]);
  heartbeat.last = now;
}, period);
const handler = window.webkit.messageHandlers.tovik;
const post = handler.postMessage;
const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => waiting.shift()();
const mutations = {};
const observer = new MutationObserver((records) => {
  for (const r of records) {
    const key = r.type === 'attributes' ? `attribute ${r.attributeName}` : r.type;
    mutations[key] = (mutations[key] || 0) + (r.type === 'childList' ? r.addedNodes.length + r.removedNodes.length : 1);
  }
});
observer.observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
const bench = window.__bench = {samples: [], mutations, gaps: heartbeat.gaps,
  stop() { handler.postMessage = post; observer.disconnect(); clearInterval(beat); }};
handler.postMessage = function (text) {
  const cmd = JSON.parse(text).cmd;
  const sent = performance.now();
  return post.call(this, text).then((envelope) => {
    const resolved = performance.now();
    waiting.push(() => bench.samples.push([cmd, sent, resolved, performance.now()]));
    channel.port2.postMessage(null);
    return envelope;
  });
};
"""

# The smallest step of the page's clock: WebKit coarsens it, and the figures
# below are no finer than this.
CLOCK_RESOLUTION = """
const started = Date.now(), steps = [];
let last = performance.now();
while (Date.now() - started < 300 && steps.length < 20) {
  const now = performance.now();
  if (now !== last) { steps.push(now - last); last = now; }
}
return steps.length ? Math.min(...steps) : null;
"""


# ---- the store -----------------------------------------------------------------------


def seed_store(path, peers, transfers, messages, files_per_transfer=FILES_PER_TRANSFER):
    """Writes the rows the way the program stores them; the ids of the peers."""
    rng = random.Random(7)
    db = sqlite3.connect(path)
    ids = [str(uuid.uuid4()) for _ in range(peers)]
    db.executemany("INSERT INTO peers(id,name,host,port,certificate) VALUES(?,?,?,?,?)", [
        (device, f"端末 {n + 1:04d}", f"192.168.{(n + 1) // 250}.{(n + 1) % 250 + 2}", 24250, os.urandom(420))
        for n, device in enumerate(ids)])
    statuses = ["completed", "completed", "failed", "canceled", "rejected", "expired", "interrupted"]
    rows = []
    for n in range(transfers):
        outgoing = n % 2 == 0
        status = statuses[n % len(statuses)]
        files = [{"fileId": str(uuid.uuid4()), "name": f"資料_{n:03d}_{k}.pdf", "sha256": os.urandom(32).hex(),
                  "size": str(rng.randint(1_000, 50_000_000))} for k in range(files_per_transfer)]
        total = sum(int(f["size"]) for f in files)
        done = total if status == "completed" else rng.randint(0, total)
        saved = [f"/home/user/ダウンロード/{f['name']}" for f in files] if status == "completed" and not outgoing else []
        record = {"transferId": str(uuid.uuid4()), "peerId": ids[n % len(ids)], "outgoing": outgoing, "files": files,
                  "status": status, "bytes": str(done), "total": str(total),
                  "error": "接続が切れました" if status == "failed" else None, "saved": saved}
        rows.append((record["transferId"], json.dumps(record, ensure_ascii=False, separators=(",", ":"))))
    db.executemany("INSERT INTO transfers(id,json) VALUES(?,?)", rows)
    start = int(time.time()) - messages * 60
    db.executemany("INSERT INTO messages(seq,id,peer,outgoing,text,time,status,unread) VALUES(?,?,?,?,?,?,?,?)", [
        (n + 1, str(uuid.uuid4()), ids[0], n % 2, f"メッセージ {n + 1}: " + "本文" * (5 + n % 40), start + n * 60,
         "delivered", 0) for n in range(messages)])
    db.commit()
    db.close()
    return ids


def create_store(app):
    """Starts the program once so that it makes its folders, identity and
    schema, and lets it exit; the path of its store."""
    app.start(inspector=False)
    path = os.path.join(app.data_dir, "messenger.sqlite3")

    def schema_made():
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        return {"peers", "transfers", "messages"} <= tables

    wait_for("the store's schema", lambda: os.path.exists(path) and schema_made(), 30)
    app.proc.send_signal(signal.SIGTERM)
    check(app.wait(20) == 0, "the first run did not exit cleanly:\n" + app.error_output())
    return path


# ---- measuring ---------------------------------------------------------------------


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(share * (len(ordered) - 1))))]


def per_poll(samples):
    """Script time per snapshot poll (its reply and the conversation's replies
    that the same refresh sends), its parts, and per speed poll, in ms. A
    speed poll whose reply waited behind another reply's work is kept apart:
    its figure is that other work's. Also each snapshot poll's span, from its
    post to the end of the last reply's work of its refresh."""
    ordered = sorted(samples, key=lambda s: s[1])
    snapshot_polls, parts, spans = [], {"snapshot": [], "list_messages": [], "mark_read": []}, []
    speed_polls, speed_alone = [], []
    for index, (cmd, sent, resolved, task) in enumerate(ordered):
        script = task - resolved
        if cmd == "speed_snapshot":
            speed_polls.append(script)
            if not any(other[2] < task and resolved < other[3] for other in ordered if other[0] != "speed_snapshot"):
                speed_alone.append(script)
            continue
        if cmd != "snapshot":
            continue
        total, end = script, task
        parts["snapshot"].append(script)
        for other_cmd, other_sent, other_resolved, other_task in ordered[index + 1:]:
            if other_cmd == "snapshot":
                break
            if other_cmd in ("list_messages", "mark_read") and other_sent >= resolved:
                total += other_task - other_resolved
                end = max(end, other_task)
                parts[other_cmd].append(other_task - other_resolved)
        snapshot_polls.append(total)
        spans.append((sent, end))
    return snapshot_polls, parts, speed_polls, speed_alone, spans


def longest_stalls(spans, gaps):
    """Per poll span, the longest gap between two heartbeats that overlaps
    it (0 when the beats kept time), in ms."""
    return [max((after - before for before, after in gaps if before < end and after > start), default=0.0)
            for start, end in spans]


def round_trips(samples, cmd):
    return [resolved - sent for c, sent, resolved, _ in samples if c == cmd]


def stat_ticks(path):
    with open(path, encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def thread_ticks(pid):
    """{(tid, name): ticks} of the live threads; the main thread is named "main"."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm", encoding="utf-8") as f:
                name = "main" if int(task) == pid else f.read().strip()
            out[(int(task), name)] = stat_ticks(f"/proc/{pid}/task/{task}/stat")
        except (FileNotFoundError, ProcessLookupError):
            continue
    return out


def measure_cpu(pids, seconds):
    """CPU ticks of each process over `seconds`, and of its threads; the
    threads that ended meanwhile show as the process's rest."""
    before = {pid: stat_ticks(f"/proc/{pid}/stat") for pid in pids}
    threads_before = {pid: thread_ticks(pid) for pid in pids}
    time.sleep(seconds)
    used, threads = {}, []
    for pid in pids:
        try:
            used[pid] = stat_ticks(f"/proc/{pid}/stat") - before[pid]
            live = 0
            for key, ticks in thread_ticks(pid).items():
                spent = ticks - threads_before[pid].get(key, 0)
                live += spent
                threads.append((spent, pid, key[1]))
            threads.append((used[pid] - live, pid, "(threads that ended meanwhile)"))
        except (FileNotFoundError, ProcessLookupError):
            used[pid] = 0
    return used, sorted(threads, reverse=True)


def percent(ticks, seconds):
    return 100.0 * ticks / CLOCK_TICKS / seconds


def native_snapshots(peer_host, app, calls):
    """Round trips of "snapshot" made natively through peer-host on the
    program's folders (the program stopped: they hold its lock), each from
    the written line to its answer's line read whole, in ms; the first few
    calls warm up and are left out."""
    warm_up = 3
    host = subprocess.Popen([peer_host, "--config", app.config_dir, "--data", app.data_dir],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=app.environment(inspector=False))
    try:
        times = []
        for n in range(warm_up + calls):
            started = time.perf_counter()
            host.stdin.write(json.dumps({"id": n, "cmd": "snapshot"}).encode() + b"\n")
            host.stdin.flush()
            text = host.stdout.readline()
            while text.startswith(b'{"event"'):
                text = host.stdout.readline()
            elapsed = 1000 * (time.perf_counter() - started)
            check(text, f"peer-host ended with status {host.poll()}")
            answer = json.loads(text)
            check(answer.get("id") == n and "ok" in answer, f"peer-host's snapshot failed: {answer.get('err')}")
            if n >= warm_up:
                times.append(elapsed)
        return times
    finally:
        host.stdin.close()
        desktop.stop_process(host, grace=20)


# ---- the run -------------------------------------------------------------------------


def open_conversation(session):
    # Clicked from the page: a driver's click waits on a page this busy long enough to time out.
    found = session.execute_script(
        "const row = [...document.querySelectorAll('.peers > .peer')]"
        ".find((row) => row.querySelector('.peer-copy strong').textContent === arguments[0]);"
        "if (row) row.click(); return !!row;", CONVERSATION_PEER)
    check(found, f"no row for {CONVERSATION_PEER}")
    wait_for("the conversation's newest page", lambda: session.execute_script(
        "return document.querySelectorAll('.history .message-row').length;") == 50, 30)


def search(session, text):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    box = session.find_element(By.CSS_SELECTOR, "input[aria-label='端末を絞り込み']")
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.BACKSPACE)
    if text:
        box.send_keys(text)


def timed(session, seconds):
    session.execute_script(TIMING, HEARTBEAT_MS)
    time.sleep(seconds)
    return session.execute_script(
        "const b = window.__bench; b.stop(); return {samples: b.samples, mutations: b.mutations, gaps: b.gaps};")


def verdict(figure, target):
    return "met" if figure <= target else "MISSED"


def line(label, figure, unit, target=None):
    judged = "" if target is None else f"   target <= {target:g} {unit}: {verdict(figure, target)}"
    return f"  {label:<46} {figure:9.2f} {unit}{judged}"


def pair(values):
    return f"{statistics.median(values):9.2f} / {percentile(values, 0.95):.2f} ms"


def report_polls(title, seconds, measured, targets=None, native=None):
    """Prints the polls' figures; the medians and percentiles that the
    targets judge."""
    samples = measured["samples"]
    snapshot_polls, parts, speed_polls, speed_alone, spans = per_poll(samples)
    check(snapshot_polls and speed_polls, f"no polls measured: {len(samples)} samples")
    stalls = longest_stalls(spans, measured["gaps"])
    snapshot_trips = round_trips(samples, "snapshot")
    figures = {
        "poll median": statistics.median(snapshot_polls),
        "poll p95": percentile(snapshot_polls, 0.95),
        "stall p99": percentile(stalls, 0.99),
        "round trip median": statistics.median(snapshot_trips),
    }
    print(f"\n{title} ({seconds:g} s):")
    print(f" script per snapshot poll ({len(snapshot_polls)} polls):")
    print(line("median", figures["poll median"], "ms", targets and targets.poll_median))
    print(line("95th percentile", figures["poll p95"], "ms", targets and targets.poll_p95))
    for cmd, values in parts.items():
        if values:
            print(f"  {'of which the ' + cmd + ' reply, median / p95':<46} {pair(values)}")
    print(f" longest main-thread task around a snapshot poll (gap between {HEARTBEAT_MS} ms beats):")
    print(line("median", statistics.median(stalls), "ms"))
    print(line("99th percentile", figures["stall p99"], "ms", targets and targets.stall_p99))
    print(f" script per speed_snapshot poll ({len(speed_polls)} polls, {len(speed_alone)} not behind other work):")
    for label, values in (("all polls", speed_polls), ("polls not behind other work", speed_alone)):
        if not values:
            continue
        print(line(f"{label}: median", statistics.median(values), "ms", targets and SPEED_TARGET_MS))
        print(line(f"{label}: 95th percentile", percentile(values, 0.95), "ms", targets and SPEED_TARGET_MS))
        print(line(f"{label}: mean (unbiased under the clock's steps)", statistics.fmean(values), "ms"))
    print(" round trips, post to resolution, median / p95:")
    for cmd in ("snapshot", "list_messages", "mark_read", "speed_snapshot"):
        values = round_trips(samples, cmd)
        if values:
            print(f"  {cmd:<46} {pair(values)}")
    if native:
        figures["round trip ratio"] = figures["round trip median"] / statistics.median(native)
        print(f"  {'snapshot natively through peer-host':<46} {pair(native)}")
        print(line("snapshot from the page / natively, medians", figures["round trip ratio"], "x",
                   targets and targets.round_trip_ratio))
    mutations = measured["mutations"]
    if mutations:
        print(f" document mutations per snapshot poll: " + ", ".join(
            f"{kind} {count / len(snapshot_polls):.0f}" for kind, count in sorted(mutations.items(), key=lambda i: -i[1])))
    return figures


def report_idle(app, context, seconds, targets):
    """Measures and prints the application's CPU use at rest: the whole
    application's and the program's own, in percent of one core."""
    pids = desktop.process_tree(app.proc.pid)
    display = context.display.proc.pid
    used, threads = measure_cpu(list(pids) + [display], seconds)
    display_ticks = used.pop(display)
    threads = [t for t in threads if t[1] != display]
    whole = percent(sum(used.values()), seconds)
    program = percent(used.get(app.proc.pid, 0), seconds)
    print(f"\nidle CPU over {seconds:g} s, percent of one core (nothing attached to the page):")
    print(line("the whole application", whole, "%", targets.idle_cpu))
    print(line("the program alone", program, "%", targets.program_alone))
    for pid, name in sorted(pids.items(), key=lambda item: -used.get(item[0], 0)):
        print(f"    {f'{name} ({pid})':<44} {percent(used.get(pid, 0), seconds):9.2f} %")
    print("   busiest threads:")
    for ticks, pid, name in threads[:10]:
        if ticks > 0:
            print(f"    {pids[pid] + ' / ' + name:<44} {percent(ticks, seconds):9.2f} %")
    print(f"  (not counted: the display server, {percent(display_ticks, seconds):.2f} %)")
    return {"idle whole": whole, "idle program": program}, pids


def rows_shown(session):
    return session.execute_script("return document.querySelectorAll('.peers > .peer').length;")


def messages_shown(session):
    return session.execute_script("return document.querySelectorAll('.history .message-row').length;")


# The middle of a part of the page, in the window's pixels (the view fills
# the window), and whether the pointer is over that part.
PART_MIDDLE = """
const r = document.querySelector(arguments[0]).getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
"""
HOVERED = "return document.querySelector(arguments[0]).matches(':hover');"


def rest_pointer_over(app, context, session, selector):
    x, y = session.execute_script(PART_MIDDLE, selector)
    xwindow.move_pointer(context.display.name, app.x_window(), x, y)
    wait_for(f"the pointer over {selector}", lambda: session.execute_script(HOVERED, selector))


def load_history(session, count):
    while messages_shown(session) < count:
        loaded = messages_shown(session)
        # Clicked from the page, as the conversation's row is.
        session.execute_script("document.querySelector('.history .load-older').click();")
        wait_for(f"{loaded} messages and more", lambda: messages_shown(session) > loaded, 30)


def measure_pointer_rests(context, options):
    """A store of one peer whose conversation holds 200 messages, all of them
    loaded: the web process's CPU at rest, in percent of one core, with the
    pointer resting over the sidebar, then over the history, in the first
    span after it came to rest and in the time after it."""
    store = f"1 peer, {RESTING_HISTORY} messages"
    print(f"\n======== {store}, all loaded, the pointer resting ========")
    app = context.app("bench-pointer")
    app.write_settings(displayName="ベンチ端末", port=24250)
    seed_store(create_store(app), 1, 0, RESTING_HISTORY)
    app.start()
    session = context.attach(app)
    driver = context.drivers[-1]
    wait_for("the seeded peer", lambda: rows_shown(session) == 2, 60)
    open_conversation(session)
    load_history(session, RESTING_HISTORY)
    later = max(options.seconds - POINTER_FIRST_S, 0)
    print(f"{messages_shown(session)} messages loaded; percent of one core, from {POINTER_ARRIVED_S:g} s after the "
          f"pointer arrived, over {POINTER_FIRST_S:g} s and then over {later:g} s:")
    time.sleep(options.settle)
    figures = {}
    for where, selector, key, target in (("sidebar", ".sidebar", "rest sidebar", REST_TARGETS.rest_sidebar),
                                         ("history", ".history", "rest history", REST_TARGETS.rest_history)):
        rest_pointer_over(app, context, session, selector)
        time.sleep(POINTER_ARRIVED_S)
        pids = desktop.process_tree(app.proc.pid)
        for span, seconds, figure in (("first", POINTER_FIRST_S, key), ("then", later, f"{key} later")):
            if seconds <= 0:
                continue
            used, _ = measure_cpu(list(pids), seconds)
            web = sum(used.get(pid, 0) for pid, name in pids.items() if name.startswith("WebKitWebProces"))
            figures[figure] = percent(web, seconds)
            print(line(f"over the {where}, {span} {seconds:g} s: web process", figures[figure], "%",
                       target if span == "first" else None))
            print(line(f"over the {where}, {span} {seconds:g} s: all processes",
                       percent(sum(used.values()), seconds), "%"))
    context.artefacts.screenshot(session, "bench-pointer-rest")
    driver.close()
    app.kill()
    return store, figures, REST_TARGETS


def measure_store(context, options, peers, targets, detailed):
    """Seeds a store of `peers` peers, measures "snapshot" natively on it,
    then the program with the conversation open; the figures by name. A
    detailed run adds the polls with the list searched down to one row and
    the profile."""
    store = f"{peers} peers, {options.transfers} transfers"
    print(f"\n======== {store} of {FILES_PER_TRANSFER} files, a conversation of {options.messages} messages ========")
    app = context.app(f"bench-{peers}")
    app.write_settings(displayName="ベンチ端末", port=24250)
    path = create_store(app)
    ids = seed_store(path, peers, options.transfers, options.messages)
    print(f"seeded {len(ids)} peers, {options.transfers} transfers and {options.messages} messages into {path}")
    native = native_snapshots(options.peer_host, app, NATIVE_CALLS)
    print(f"snapshot natively through peer-host ({len(native)} calls), median / p95: {pair(native)}")

    app.start()
    session = context.attach(app)
    driver = context.drivers[-1]
    wait_for("the seeded peer list", lambda: rows_shown(session) == peers + 1, 60)
    open_conversation(session)
    state = desktop.call(session, "snapshot")
    check(len(state["transfers"]) == options.transfers, f"{len(state['transfers'])} transfers listed")
    snapshot_bytes = len(json.dumps(state, ensure_ascii=False).encode())
    resolution = session.execute_script(CLOCK_RESOLUTION)
    steps = f"{resolution:.3f} ms" if resolution is not None else "(no step seen in 300 ms)"
    print(f"snapshot: {len(state['peers'])} peers, {len(state['transfers'])} transfers, {snapshot_bytes / 1024:.0f} KiB "
          f"of JSON; the page's clock moves in steps of {steps}")
    context.artefacts.screenshot(session, f"bench-main-{peers}")
    time.sleep(options.settle)

    figures = report_polls(f"the main view with {store} and a conversation of {options.messages} messages open",
                           options.seconds, timed(session, options.seconds), targets, native)

    if detailed:
        # Where the snapshot poll's time goes: the same state with the list
        # filtered down to one row.
        search(session, CONVERSATION_PEER)
        wait_for("one listed row", lambda: rows_shown(session) == 1)
        report_polls("the same with the search showing one row", options.seconds / 3,
                     timed(session, options.seconds / 3))
        search(session, "")
        wait_for("every row again", lambda: rows_shown(session) == peers + 1)
        # Out of the search box, so that its caret's blink does not repaint
        # the window while the idle figures are taken, as in the other store.
        session.execute_script("document.activeElement?.blur();")
    # Where nothing scrolls: the pointer over a scrolling area has a cost of
    # its own, measured apart.
    rest_pointer_over(app, context, session, ".self")
    time.sleep(options.settle)

    idle, pids = report_idle(app, context, options.seconds, targets)
    figures.update(idle)
    if detailed and options.profile:
        web = [pid for pid, name in pids.items() if name.startswith("WebKitWebProces")]
        profile({"the program": app.proc.pid, "its web process": web[0]}, options.profile, context.root)
    driver.close()
    app.kill()
    return store, figures


# The summary's rows: (figure, its name among a store's figures, unit, the
# target's name among the store's targets).
SUMMARY = [
    ("idle CPU, whole application, conversation open", "idle whole", "%", "idle_cpu"),
    ('"snapshot" from the page / natively, medians', "round trip ratio", "x", "round_trip_ratio"),
    ("script per snapshot poll, median", "poll median", "ms", "poll_median"),
    ("script per snapshot poll, p95", "poll p95", "ms", "poll_p95"),
    ("longest main-thread task around a poll, p99", "stall p99", "ms", "stall_p99"),
    ("the program alone at rest", "idle program", "%", "program_alone"),
    ("web process, first span, pointer over sidebar", "rest sidebar", "%", "rest_sidebar"),
    ("web process, first span, pointer over history", "rest history", "%", "rest_history"),
    ("web process, then, pointer over sidebar", "rest sidebar later", "%", None),
    ("web process, then, pointer over history", "rest history later", "%", None),
]


def print_summary(measured):
    """Every figure of every store beside its target, one table."""
    print("\n======== summary ========")
    print(f"  {'figure':<48} {'store':<26} {'measured':>10}   target")
    for label, key, unit, target_name in SUMMARY:
        for store, figures, targets in measured:
            if key not in figures:
                continue
            target = getattr(targets, target_name) if target_name else None
            judged = f"<= {target:g} {unit}: {verdict(figures[key], target)}" if target is not None else "(none)"
            print(f"  {label:<48} {store:<26} {figures[key]:8.2f} {unit:<2}  {judged}")


def run(context, options):
    print(f"{os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f} at the start")
    measured = []
    for peers in options.stores:
        targets = LARGE_STORE_TARGETS if peers >= 1000 else SMALL_STORE_TARGETS
        store, figures = measure_store(context, options, peers, targets, detailed=peers == max(options.stores))
        measured.append((store, figures, targets))
    if options.pointer_rests:
        measured.append(measure_pointer_rests(context, options))
    print_summary(measured)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


SYSCALL_FRAME = re.compile(r"__(?:x64|do)_sys_(\w+)")


def sample_bucket(frames):
    """Where one perf sample's time went: the system call or fault that a
    kernel stack serves, else the user-space function on top."""
    kernel = [sym for sym, dso in frames if dso == "[kernel.kallsyms]"]
    if kernel:
        for sym in kernel:
            call = SYSCALL_FRAME.match(sym)
            if call:
                return f"kernel, in {call.group(1)}()"
        return "kernel, page faults" if any("page_fault" in sym for sym in kernel) else "kernel, other"
    if not frames:
        return "(no stack)"
    sym, dso = frames[0]
    if dso.startswith("/tmp/perf-") or dso == "[unknown]":
        return "JIT code (the page's scripts)"
    return f"{os.path.basename(dso)} {sym if sym != '[unknown]' else '(no symbol)'}"


def profile_by_thread(path):
    """{(tid, comm): {bucket: samples}} from a perf recording with stacks."""
    done = subprocess.run(["perf", "script", "-i", path, "-F", "comm,tid,ip,sym,dso"],
                          capture_output=True, text=True, check=False)
    threads, key, frames = {}, None, []

    def close_sample():
        if key is not None:
            buckets = threads.setdefault(key, {})
            bucket = sample_bucket(frames)
            buckets[bucket] = buckets.get(bucket, 0) + 1

    for text in done.stdout.splitlines():
        if not text.strip():
            continue
        if not text.startswith(("\t", " ")):
            close_sample()
            comm, tid = text.rsplit(None, 1) if text.split()[-1].isdigit() else (text, "0")
            key, frames = (int(tid), comm.strip()), []
            continue
        parts = text.strip().split(" ", 1)
        if len(parts) == 2 and parts[1].endswith(")"):
            sym, dso = parts[1].rsplit(" (", 1)
            frames.append((sym, dso[:-1]))
    close_sample()
    return threads


def profile(processes, seconds, folder):
    """Samples each process with perf while the view idles: where its CPU
    time goes, by thread, and in each busy thread by system call or function."""
    if shutil.which("perf") is None:
        print("\nno profile: perf is not installed")
        return
    recorders = {}
    for role, pid in processes.items():
        path = os.path.join(folder, f"perf-{pid}.data")
        recorders[role] = (pid, path, subprocess.Popen(
            ["perf", "record", "-g", "-F", "499", "-o", path, "-p", str(pid), "--", "sleep", str(seconds)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for role, (pid, path, recorder) in recorders.items():
        recorder.wait()
        threads = profile_by_thread(path)
        total = sum(sum(b.values()) for b in threads.values()) or 1
        print(f"\nprofile of {role} over {seconds:g} s (perf, share of all its samples):")
        for (tid, comm), buckets in sorted(threads.items(), key=lambda item: -sum(item[1].values()))[:4]:
            name = "main" if tid == pid else comm
            print(f"  thread {tid} ({name}): {100 * sum(buckets.values()) / total:.1f} %")
            for bucket, count in sorted(buckets.items(), key=lambda item: -item[1])[:5]:
                print(f"      {100 * count / total:5.1f} %  {bucket[:90]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--peer-host", required=True, help="peer-host, for the native reference")
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--artefacts", default="/tmp/chat-view-bench")
    parser.add_argument("--stores", type=lambda text: [int(n) for n in text.split(",") if n], default=[20, 1000],
                        help="the stored peers of each store measured, e.g. 20,1000; empty for none")
    parser.add_argument("--pointer-rests", action=argparse.BooleanOptionalAction, default=True,
                        help="the rests with the pointer over the sidebar and over a history")
    parser.add_argument("--transfers", type=int, default=500)
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=30.0, help="seconds per measurement")
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--profile", type=float, default=20.0,
                        help="seconds of perf sampling at the end, 0 for none")
    options = parser.parse_args()
    reason = desktop.unavailable(options.app, options.driver)
    if reason:
        print(f"skipped: {reason}")
        return desktop.SKIP
    context = desktop.Context(options)
    try:
        run(context, options)
        return 0
    except BaseException:
        import traceback
        traceback.print_exc()
        context.dump_logs()
        return 1
    finally:
        context.close()


if __name__ == "__main__":
    sys.exit(main())
