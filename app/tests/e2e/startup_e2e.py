"""Start-up, the main window, the page under its security policy, and exit.

One copy is started and attached to; a second copy on the same folders and a
copy without a display must both fail with status 101 and their texts,
leaving the first untouched; a page script cannot close "main"; closing it as
its user does ends the program with status 0, after which the lock is free
again, and SIGTERM takes the same way out, at once even with ten messages
queued behind a peer whose address now answers one byte at a time.

A start that fails where a display is at hand (a second copy, a settings or
identity file that cannot be read) shows its text in a dialog as well as on
standard error, and ends with 101 once the dialog is closed, leaving every
file as it was: started from a desktop menu, with no terminal to read, it
does not end showing nothing.
A file that cannot be read is named by its full path, since its owner is to
mend it; a second copy is told as such, with no word of a failure.
"""
import hashlib
import json
import os
import signal
import socket
import threading
import time

import desktop
import xwindow
from desktop import check, wait_for

# What the page's own documents carry, as served.
POLICY_DIRECTIVES = [
    "default-src 'self'",
    "connect-src ipc: http://ipc.tovik.localhost",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' asset: http://asset.tovik.localhost data:",
]


def files_of(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def proportional_kib(pid):
    """The proportional set size (shared pages split among their users) of a
    process and all its descendants, by process name, in KiB."""
    sizes = {}
    pending = [pid]
    while pending:
        current = pending.pop()
        try:
            with open(f"/proc/{current}/comm", encoding="utf-8") as f:
                name = f.read().strip()
            with open(f"/proc/{current}/smaps_rollup", encoding="ascii") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        sizes[name] = sizes.get(name, 0) + int(line.split()[1])
            with open(f"/proc/{current}/task/{current}/children", encoding="ascii") as f:
                pending += [int(child) for child in f.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            continue
    return sizes


def page_ready(session):
    return session.execute_script(
        "return document.readyState === 'complete' && !!document.querySelector('#app > .app');")


def check_main_window(session):
    check(session.title == desktop.MAIN_TITLE, f"main window title {session.title!r}")
    check(session.current_url == "tovik://localhost/index.html", f"main page {session.current_url}")
    desktop.check_size_and_minimum(session, (1080, 760), (800, 560))


def check_security_policy(session):
    # The page's own module script ran (it mounted the view); nothing else
    # may, and the page reaches nothing but its channel. Each refusal names
    # the policy that the index document was served with.
    refused = session.execute_async_script(
        """
        const done = arguments[0];
        const violations = [];
        document.addEventListener('securitypolicyviolation',
          (e) => violations.push([e.violatedDirective, e.originalPolicy]));
        const s = document.createElement('script');
        s.textContent = 'window.__injected = true;';
        document.body.appendChild(s);
        let evaluated = false;
        try { evaluated = eval('true'); } catch (e) {}
        const opened = window.open('tovik://localhost/index.html') !== null;
        fetch('/index.html').then(() => 'fetched', () => 'refused').then((fetched) =>
          setTimeout(() => done({ran: [window.__injected === true, evaluated, opened], fetched, violations}), 200));
        """)
    check(refused["ran"] == [False, False, False], f"inline script, eval, window.open ran: {refused['ran']}")
    check(refused["fetched"] == "refused", "the page fetched a document of its own origin")
    violated = sorted({directive for directive, _ in refused["violations"]})
    check({"script-src", "connect-src"} <= set(violated), f"violated directives {violated}")
    policy = refused["violations"][0][1].split("; ")
    check(policy[:4] == POLICY_DIRECTIVES, f"policy directives {policy}")
    check(len(policy) == 5 and policy[4].startswith("script-src 'self' 'sha256-") and len(policy[4]) == len("script-src 'self' ") + 53,
          f"script-src {policy}")

    # Only the own origin is ever shown.
    session.execute_script("location.href = 'http://127.0.0.1:9/elsewhere.html';")
    time.sleep(0.5)
    check(session.current_url == "tovik://localhost/index.html", f"navigated away to {session.current_url}")


def check_commands(session, app):
    snapshot = desktop.call(session, "snapshot")
    own = snapshot["identity"]["deviceId"]
    check(snapshot["settings"]["displayName"] == "このPC", f"default name {snapshot['settings']}")
    message_id = desktop.call(session, "send_message", {"peerId": own, "text": "メモ </script><b>x</b>"})
    messages = desktop.call(session, "list_messages", {"peerId": own})
    check([m["messageId"] for m in messages] == [message_id] and messages[0]["text"] == "メモ </script><b>x</b>",
          f"a note to self comes back as sent: {messages}")
    ok, text = desktop.command(session, "add_peer", {"host": "127.0.0.1", "port": 70000})
    check(not ok and "port" in text, f"an argument out of range is refused before anything runs: {text}")
    # The main window may not close itself, nor open what it was not granted.
    ok, text = desktop.operation(session, "window:close")
    check(not ok and "window:close" in text, f"window:close from main: {ok} {text}")
    check(len(session.window_handles) == 1 and app.running(), "main is still open")
    check_page_cannot_close_main(session, app)


def check_page_cannot_close_main(session, app):
    # A page script's window.close() asks what window:close asks; "main" closes
    # only by its user. The close goes out from a task that window.close()
    # queues on the page's event loop; a message posted to the window after it
    # is handled after that task, so the command sent from its handler reaches
    # the program after the close request, and its answer means the program
    # has handled the close and run on.
    envelope = session.execute_async_script(
        """
        const done = arguments[0];
        window.addEventListener('message', () => {
          window.webkit.messageHandlers.tovik.postMessage(JSON.stringify({cmd: 'snapshot', args: {}}))
            .then(done, (e) => done({threw: String(e)}));
        }, {once: true});
        window.close();
        window.postMessage('after the close', '*');
        """)
    # The channel answers with the envelope's JSON text.
    check(isinstance(envelope, str) and "ok" in json.loads(envelope), f"a command after window.close(): {envelope!r}")
    check(app.running() and len(session.window_handles) == 1, "window.close() closed main")
    check(app.x_window() is not None, "main is no longer shown")
    # The page goes on: it learns of a change made elsewhere and shows it.
    renamed = desktop.call(session, "set_display_name", {"displayName": "閉じないPC"})
    check(renamed["displayName"] == "閉じないPC", f"renamed: {renamed}")
    wait_for("the page to show the new name",
             lambda: session.execute_script("return document.querySelector('.self-name')?.textContent;")
             == "閉じないPC")


FATAL_LEAD = "アプリを初期化できませんでした"
ALREADY_RUNNING = "すでにアプリが起動しています"
UNREADABLE = "を読み込めませんでした: "
VALID_SETTINGS = {"displayName": "このPC", "port": 24250}

# Files the program cannot read: (file, case, bytes, the reader's words after
# the path). Each ends the start.
DAMAGED_FILES = [
    ("settings.json", "empty", b"", "EOF while parsing a value"),
    ("settings.json", "bom", "\ufeff".encode() + json.dumps(VALID_SETTINGS).encode(), "expected value at line 1"),
    ("settings.json", "no-port", json.dumps({"displayName": "このPC"}).encode(), "missing field `port`"),
    ("settings.json", "port-text", json.dumps({"displayName": "このPC", "port": "24250"}).encode(),
     'invalid type: string "24250", expected u16'),
    ("settings.json", "cut-off", json.dumps(VALID_SETTINGS, ensure_ascii=False).encode()[:-7], "EOF while parsing"),
    ("identity.json", "empty", b"", "EOF while parsing a value"),
    ("identity.json", "cut-off", b'{"device_id": "6f1c', "EOF while parsing"),
]


def shown_dialog(app, name):
    """The started copy's fatal-error dialog, once it is shown."""
    display = app.display.name

    def dialog():
        window = xwindow.find(display, app.proc.pid, desktop.MAIN_TITLE)
        return window if window and xwindow.shown_text(display, window) is not None else None

    return wait_for(f"{name}: the dialog", dialog, timeout=30)


def fatal_dialog(context, app, name, lead=FATAL_LEAD, close=xwindow.close_as_window_manager):
    """Waits for the started copy's fatal-error dialog, checks that it shows
    the lead over the copy's one line on standard error (or that line alone
    as its lead, when `lead` is None), keeps its picture, closes it as its
    user does and returns that line, once the copy has ended with status
    101."""
    display = app.display.name
    window = shown_dialog(app, name)
    shown, _, detail = xwindow.shown_text(display, window).partition("\n")
    told = app.error_output().splitlines()
    if lead is None:
        check(detail == "", f"{name}: the dialog shows {detail!r} beneath its lead {shown!r}")
        detail = shown
    else:
        check(shown == lead, f"{name}: the dialog's lead {shown!r}")
    check(detail and detail in told, f"{name}: the dialog shows {detail!r}, standard error has {told!r}")
    time.sleep(0.3)  # painted, for the picture
    xwindow.save_png(display, window, os.path.join(context.artefacts.folder, f"fatal-{name}.png"))
    check(app.running(), f"{name}: the program ended with its dialog still open")
    close(display, window)
    status = app.wait(10)
    check(status == 101, f"{name}: exit status {status} after its dialog was closed")
    return detail


def check_damaged_files(context):
    for file_name, case, damaged, reason in DAMAGED_FILES:
        name = f"{file_name.split('.')[0]}-{case}"
        app = context.app(name)
        os.makedirs(app.config_dir, mode=0o700)
        path = os.path.join(app.config_dir, file_name)
        with open(path, "wb") as f:
            f.write(damaged)
        before = files_of(app.config_dir)
        app.start(inspector=False)
        told = fatal_dialog(context, app, name)
        # The full path, on standard error and in the dialog alike, then the reader's own words.
        check(os.path.isabs(path) and told.startswith(path + UNREADABLE) and reason in told[len(path + UNREADABLE):],
              f"{name}: told {told!r}, not of {path} with {reason!r}")
        after = files_of(app.config_dir)
        check(after[file_name] == before[file_name], f"{name}: the file was changed")
        # Nothing moved aside or put in its place; an identity that was
        # missing is made before the settings are read.
        check(set(after) - set(before) <= {"identity.json"} and set(before) <= set(after),
              f"{name}: the folder went from {sorted(before)} to {sorted(after)}")


def check_exit_signal_during_dialog(context):
    # A session's end (SIGTERM) does not wait for the user to close it.
    app = context.app("signal-during-dialog")
    os.makedirs(app.config_dir, mode=0o700)
    with open(os.path.join(app.config_dir, "settings.json"), "wb"):
        pass
    app.start(inspector=False)
    shown_dialog(app, "signal")
    app.proc.send_signal(signal.SIGTERM)
    status = app.wait(10)
    check(status == 101, f"SIGTERM while the dialog was open: exit status {status}")


def check_second_copy(context, first, session):
    before = {folder: files_of(folder) for folder in (first.config_dir, first.data_dir)}
    second = desktop.App(first.binary, first.display, context.root, os.path.basename(first.home))
    context.apps.append(second)
    second.start(inspector=False)
    # No failure of the program: its text alone leads, and 閉じる (Return takes it) ends the copy.
    check(fatal_dialog(context, second, "second-copy", lead=None, close=xwindow.press_return) == ALREADY_RUNNING,
          f"second copy's message: {second.error_output()!r}")
    after = {folder: files_of(folder) for folder in (first.config_dir, first.data_dir)}
    check(before[first.config_dir] == after[first.config_dir], "the second copy changed the configuration files")
    check(first.running() and desktop.call(session, "snapshot")["identity"], "the first copy goes on")


def check_no_display(context):
    headless = context.app("headless", display=False)
    status, errors = headless.run_to_end(timeout=30)
    check(status == 101, f"without a display the program exited {status}")
    check(errors.startswith("アプリを初期化できませんでした: "), f"no-display message: {errors!r}")
    check(not os.path.exists(headless.data_dir), "nothing was created without a display")


# A headless copy paired by address, then a trickler in its place.
PEER_PORT = 24263
QUEUED = 10
# Well within the 30 s that each connection of a delivery attempt may take:
# a program that waited for the attempt under way would not be done by then.
EXIT_AT_ONCE_S = 10


class Trickler:
    """Takes a peer's port and answers every identification line with a frame
    that announces 16 KiB and then comes one byte a second, so that no read
    time-out ever runs out."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", port))
        self.connections = 0
        self.stopped = threading.Event()
        threading.Thread(target=self._accept, name="trickler", daemon=True).start()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._trickle, args=(connection,), daemon=True).start()

    def _trickle(self, connection):
        with connection:
            try:
                connection.recv(64)
                connection.sendall(b"\x00\x00\x40\x00")
                while not self.stopped.wait(1.0):
                    connection.sendall(b" ")
            except OSError:
                pass

    def close(self):
        self.stopped.set()
        try:
            # Wakes the blocked accept; closing alone would not.
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


def pair_with_peer_host(context, session):
    """Pairs the copy with a headless one on PEER_PORT by address, then ends
    that one: its device id."""
    peer = desktop.start_peer_host(context, "paired-peer", "相手", PEER_PORT)
    try:
        return desktop.add_peer_by_address(session, PEER_PORT)["deviceId"]
    finally:
        peer.stdin.close()
        peer.wait(20)


def queue_behind_trickler(context, session):
    """Ten messages to a paired peer whose address a trickler has taken; the
    first one's attempt is under way. The trickler."""
    peer_id = pair_with_peer_host(context, session)
    trickler = Trickler(PEER_PORT)
    ids = [desktop.call(session, "send_message", {"peerId": peer_id, "text": f"待ち {n + 1}"}) for n in range(QUEUED)]

    def statuses():
        by_id = {m["messageId"]: m["status"] for m in desktop.call(session, "list_messages", {"peerId": peer_id})}
        return [by_id.get(message_id) for message_id in ids]

    wait_for("the first message under way", lambda: statuses()[0] == "sending" and trickler.connections > 0)
    check(statuses()[1:] == ["pending"] * (QUEUED - 1), f"the messages behind the first: {statuses()}")
    return trickler


def test(context):
    app = context.app()
    app.start()
    session = context.attach(app)
    wait_for("the page to mount", lambda: page_ready(session))
    check_main_window(session)
    check_security_policy(session)
    own_id = desktop.call(session, "snapshot")["identity"]["deviceId"]
    check_commands(session, app)
    desktop.drawn(session)
    context.artefacts.screenshot(session, "main")
    # Read off the page's own clock, so the driver's attach time is not counted.
    loaded, painted = session.execute_script(
        """
        const paint = performance.getEntriesByType('paint').map((e) => e.startTime);
        return [performance.timing.loadEventEnd, paint.length ? performance.timeOrigin + Math.min(...paint) : null];
        """)
    started = app.started_wall_ms
    print(f"process start to the page loaded: {(loaded - started) / 1000:.2f} s; to its first paint: "
          + (f"{(painted - started) / 1000:.2f} s" if painted else "no paint entry (the main view is empty)"))
    time.sleep(2)
    sizes = proportional_kib(app.proc.pid)
    print(f"memory of the idle app, proportional set size: {sum(sizes.values()) / 1024:.0f} MiB in all, "
          + ", ".join(f"{name} {kib / 1024:.0f} MiB" for name, kib in sorted(sizes.items())))

    check_second_copy(context, app, session)
    check_no_display(context)
    check_damaged_files(context)
    check_exit_signal_during_dialog(context)
    check(os.stat(app.config_dir).st_mode & 0o777 == 0o700, "the configuration folder is private")

    # Closing "main" ends the program with status 0 and frees the lock.
    app.close_by_user()
    status = app.wait(20)
    check(status == 0, f"closing main: exit status {status}")

    again = desktop.App(app.binary, app.display, context.root, os.path.basename(app.home))
    context.apps.append(again)
    again.start()
    restarted = context.attach(again)
    wait_for("the restarted copy's page", lambda: page_ready(restarted))
    check(desktop.call(restarted, "snapshot")["identity"]["deviceId"] == own_id,
          "the copy started after the first one closed has the same identity")
    trickler = queue_behind_trickler(context, restarted)
    try:
        signalled = time.monotonic()
        again.proc.send_signal(signal.SIGTERM)
        status = again.wait(20)
        took = time.monotonic() - signalled
    finally:
        trickler.close()
    print(f"SIGTERM with {QUEUED} messages behind a trickling peer: ended after {took:.2f} s")
    check(status == 0, f"SIGTERM: exit status {status}")
    check(took < EXIT_AT_ONCE_S, f"SIGTERM with {QUEUED} messages behind a trickling peer: ended after {took:.1f} s")
    check("待ち受け開始失敗" not in again.error_output(), again.error_output())


if __name__ == "__main__":
    desktop.run(test)
