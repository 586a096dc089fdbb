"""The real desktop application, driven through its own web engine.

A test starts the program itself (so it sees the program's exit status and
shut-down), on an Xvfb display of its own, with its configuration and data
folders in a temporary folder, and attaches WebKitWebDriver to it through
the inspector port that the test build opens (`--target`). Every process is
started with the parent-death signal, so nothing outlives a killed test.

Run inside a network namespace made for the test: the program listens on
and broadcasts from every interface it finds. `ctest` runs these scripts
inside `unshare -n`; the two-copy test builds namespaces of its own.

Screenshots of every window are kept in the artefact folder; open them.
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from selenium import webdriver

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios"))
import testbed  # noqa: E402  (the namespaces and bridge of the multi-copy tests)
import xwindow  # noqa: E402

SKIP = 77
# The program's name as the test build reports it to WebDriver.
BROWSER_NAME = "tovik-lan-messenger"
MAIN_TITLE = "Tovik LAN Messenger"
SETTINGS_TITLE = "アプリ設定 — Tovik LAN Messenger"
BUNDLE_ID = "com.tovik.toviklanmessenger"
# The longest one script may run; CTest's own limit is longer, so the
# script always gets to clean up and say why it failed.
SCRIPT_BUDGET_S = 240


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = probe()
        except Failure:
            raise
        except Exception:  # a window that is not there yet, a page still loading
            value = None
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(proc, grace=5):
    """SIGTERM, then SIGKILL once `grace` seconds have passed."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()


def peer_host_beside(app):
    """The headless copy built beside the program `app`; a failure when it is not there."""
    path = os.path.join(os.path.dirname(os.path.abspath(app)), "peer-host")
    check(os.access(path, os.X_OK), f"no peer-host beside the program: {path}")
    return path


def start_peer_host(context, folder, name, port):
    """A headless copy named `name` in the test's own namespace, on its own
    folders under `folder`, listening on the loopback at `port`; it runs
    until its standard input closes."""
    binary = peer_host_beside(context.options.app)
    folder = os.path.join(context.root, folder)
    config, data = os.path.join(folder, "config"), os.path.join(folder, "data")
    os.makedirs(config)
    with open(os.path.join(config, "settings.json"), "w", encoding="utf-8") as f:
        json.dump({"displayName": name, "port": port}, f, ensure_ascii=False)
    return subprocess.Popen(_with_parent_death([binary, "--config", config, "--data", data]),
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def add_peer_by_address(session, port):
    """The peer the page's add_peer gives for the copy on the loopback at
    `port`, asked again until that copy answers."""
    def added():
        ok, value = command(session, "add_peer", {"host": "127.0.0.1", "port": port})
        return value if ok else None

    return wait_for("the peer added by address", added, timeout=20, interval=0.5)


def process_tree(pid):
    """Every live descendant of `pid`, itself included: {pid: name}."""
    found, pending = {}, [pid]
    while pending:
        current = pending.pop()
        try:
            with open(f"/proc/{current}/comm", encoding="utf-8") as f:
                found[current] = f.read().strip()
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children", encoding="ascii") as f:
                    pending += [int(child) for child in f.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            continue
    return found


def _with_parent_death(command, netns=None):
    prefix = ["setpriv", "--pdeathsig", "KILL"]
    if netns:
        prefix += ["ip", "netns", "exec", netns]
    return prefix + command


class NamespaceThread:
    """One thread that has joined a network namespace and runs what it is
    given there. A copy in a namespace of its own is driven only from its
    thread: the driver listens on that namespace's loopback, and every socket
    to it must be made inside it."""

    def __init__(self, ns):
        self.ns = ns
        self._tasks = []
        self._ready = threading.Condition()
        self._thread = threading.Thread(target=self._serve, name=f"netns {ns}", daemon=True)
        self._thread.start()

    def _serve(self):
        fd = os.open(f"/run/netns/{self.ns}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            if testbed._libc.setns(fd, testbed._CLONE_NEWNET) != 0:
                raise OSError("setns failed")
        finally:
            os.close(fd)
        while True:
            with self._ready:
                while not self._tasks:
                    self._ready.wait()
                fn, outcome = self._tasks.pop(0)
            try:
                outcome["value"] = fn()
            except BaseException as error:  # handed to the caller's thread
                outcome["error"] = error
            with self._ready:
                outcome["done"] = True
                self._ready.notify_all()

    def run(self, fn):
        outcome = {}
        with self._ready:
            self._tasks.append((fn, outcome))
            self._ready.notify_all()
            while "done" not in outcome:
                self._ready.wait()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]


class Display:
    """An Xvfb at a number that no other run on this machine holds.

    A copy in a namespace of its own reaches its X server only through the
    socket file /tmp/.X11-unix/X<n>: the server's abstract socket lives in
    the test's namespace. A server that chooses its number itself probes
    only the abstract sockets of its own namespace, so runs side by side,
    each in a namespace of its own, pick the same numbers, and a copy's
    window lands on another run's server and dies with it. The number is
    therefore taken here: held by a lock for the life of the server, away
    from the low numbers that the servers choose, and only where no socket
    file exists."""

    FIRST, LAST = 200, 999
    LOCKS = os.path.join(tempfile.gettempdir(), "tlm-e2e-displays")

    def __init__(self, width=1600, height=1000):
        os.makedirs(self.LOCKS, exist_ok=True)
        for number in range(self.FIRST + os.getpid() % 100, self.LAST):
            lock = open(os.path.join(self.LOCKS, str(number)), "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                lock.close()
                continue
            if self._socket_free(f"/tmp/.X11-unix/X{number}"):
                self._lock = lock
                break
            lock.close()
        else:
            raise Failure("no free display number")
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            _with_parent_death(["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0",
                                f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"]),
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            ready = f.readline().strip()
        check(ready == str(number), f"Xvfb did not start at :{number}")
        self.name = f":{number}"

    @staticmethod
    def _socket_free(path):
        """No socket file, or one that a killed server left behind."""
        if not os.path.exists(path):
            return True
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(path)
            except ConnectionRefusedError:
                os.unlink(path)
                return True
            except OSError:
                return False
        return False

    def close(self):
        stop_process(self.proc)
        self._lock.close()


class App:
    """One copy of the program with folders of its own."""

    def __init__(self, binary, display, root, name="app", netns=None):
        self.binary = binary
        self.display = display
        self.netns = netns
        self.home = os.path.join(root, name)
        self.config_home = os.path.join(self.home, "config")
        self.data_home = os.path.join(self.home, "data")
        self.config_dir = os.path.join(self.config_home, BUNDLE_ID)
        self.data_dir = os.path.join(self.data_home, BUNDLE_ID)
        os.makedirs(self.home, exist_ok=True)
        self.proc = None
        self.inspector_port = None
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        self.session = None
        self.thread = NamespaceThread(netns) if netns else None
        self.lan_address = None

    def on(self, fn):
        """Runs `fn(session)` where this copy's driver can be reached."""
        if self.thread:
            return self.thread.run(lambda: fn(self.session))
        return fn(self.session)

    def write_settings(self, **settings):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f, ensure_ascii=False)

    def settings(self):
        with open(os.path.join(self.config_dir, "settings.json"), encoding="utf-8") as f:
            return json.load(f)

    def environment(self, inspector=True):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "LANG": "C.UTF-8",
            # No session bus here: GTK keeps its own settings (the chooser's) in memory.
            "GSETTINGS_BACKEND": "memory",
        }
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        if self.display:
            env["DISPLAY"] = self.display.name
        if inspector:
            self.inspector_port = free_port() if not self.netns else 19000 + os.getpid() % 1000
            env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        return env

    def start(self, inspector=True, **variables):
        """Starts the program; `variables` are added to its environment."""
        self.started_at = time.monotonic()
        self.started_wall_ms = time.time() * 1000
        self._stderr = open(self.stderr_path, "wb")
        env = self.environment(inspector) | variables
        # Standard output carries the page's console in a test build.
        self.proc = subprocess.Popen(_with_parent_death([self.binary], self.netns), env=env,
                                     stdin=subprocess.DEVNULL, stdout=self._stderr, stderr=self._stderr)
        return self

    def run_to_end(self, timeout=30, inspector=False):
        """Starts the program and waits for it to exit on its own: (status, stderr)."""
        self.start(inspector=inspector)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure(f"the program did not exit within {timeout} s")
        return status, self.error_output()

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not exit within {timeout} s")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def error_output(self):
        self._stderr.flush()
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def x_window(self, title=MAIN_TITLE):
        """This copy's shown top-level X window of that title, once it is there."""
        return wait_for(f"the window {title!r} on the display",
                        lambda: xwindow.find(self.display.name, self.proc.pid, title))

    def close_by_user(self, title=MAIN_TITLE):
        """Closes the window as its user does: the window manager's close request.
        A page's window.close() and WebDriver's window close are a page's request,
        which "main" refuses."""
        xwindow.close_as_window_manager(self.display.name, self.x_window(title))

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait(10)


class Driver:
    """WebKitWebDriver attached to a running program (`--target`)."""

    def __init__(self, app, driver_binary, log_dir):
        self.app = app
        self.port = free_port() if not app.netns else 18000 + os.getpid() % 1000
        self.log_path = os.path.join(log_dir, f"webdriver-{os.path.basename(app.home)}.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            _with_parent_death([driver_binary, f"--port={self.port}", "--host=127.0.0.1",
                                f"--target=127.0.0.1:{app.inspector_port}"], app.netns),
            stdout=self._log, stderr=self._log)
        self.session = None

    def connect(self, timeout=30):
        """A session with the program's main view; retried until the program's
        inspector port answers."""
        options = webdriver.WebKitGTKOptions()
        options.set_capability("browserName", BROWSER_NAME)

        def attempt():
            check(self.app.running(), "the program exited before WebDriver could attach:\n" + self.app.error_output())
            from selenium.webdriver.remote.webdriver import WebDriver as Remote
            return Remote(command_executor=f"http://127.0.0.1:{self.port}", options=options)

        self.session = wait_for("a WebDriver session", attempt, timeout, interval=0.2)
        self.session.set_script_timeout(30)
        return self.session

    def close(self):
        if self.session is not None:
            try:
                self.session.quit()
            except Exception:
                pass
        stop_process(self.proc)


# ---- the page, as a test sees it --------------------------------------------------


# Posts one message on the page's own channel and hands back what its promise
# gave: the envelope's JSON text, or the text of a rejection.
POST_MESSAGE = """
const [message, done] = arguments;
window.webkit.messageHandlers.tovik.postMessage(message).then(done, (e) => done({threw: String(e)}));
"""


def envelope_of(session, message):
    """The envelope that the shell answers `message` with, parsed from the
    JSON text in which the channel delivers it."""
    reply = session.execute_async_script(POST_MESSAGE, json.dumps(message))
    check(isinstance(reply, str), f"{message}: the reply is not a JSON text: {reply!r}")
    envelope = json.loads(reply)
    check(isinstance(envelope, dict) and ("ok" in envelope) != ("err" in envelope),
          f"{message}: not an envelope: {envelope!r}")
    return envelope


def command(session, name, args=None):
    """Sends one command through the page's own channel: (ok, value)."""
    envelope = envelope_of(session, {"cmd": name, "args": args or {}})
    return ("ok" in envelope), envelope.get("ok", envelope.get("err"))


def call(session, name, args=None):
    ok, value = command(session, name, args)
    check(ok, f"{name} failed: {value}")
    return value


def operation(session, key, args=None):
    envelope = envelope_of(session, {"op": key, "args": args or {}})
    return ("ok" in envelope), envelope.get("ok", envelope.get("err"))


# A window's limit is there to end a test whose window never comes: a new
# window starts a web process of its own, which two loaded cores can take
# well over ten seconds to do.
WINDOW_WAIT_S = 30


def window_by_title(session, title, timeout=WINDOW_WAIT_S):
    def find():
        for handle in session.window_handles:
            session.switch_to.window(handle)
            if session.title == title:
                return handle
        return None

    return wait_for(f"a window titled {title!r}", find, timeout, interval=0.1)


def inner_size(session):
    return tuple(session.execute_script("return [window.innerWidth, window.innerHeight];"))


def check_size_and_minimum(session, size, minimum):
    """The window's inner size is `size`, and asking for less than `minimum`
    (as a user's drag would) stops at `minimum`; the size is restored."""
    check(inner_size(session) == size, f"inner size {inner_size(session)}, not {size}")
    session.set_window_rect(width=minimum[0] // 2, height=minimum[1] // 2)
    shrunk = wait_for("the resize", lambda: (lambda s: s if s != size else None)(inner_size(session)))
    check(shrunk == minimum, f"the window shrank to {shrunk}, below its minimum of {minimum}")
    session.set_window_rect(width=size[0], height=size[1])
    wait_for("the size back", lambda: inner_size(session) == size)


def drawn(session):
    """Resolves once the page has drawn two frames since the call: what a
    screenshot then shows is the document as it stands."""
    session.execute_async_script(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


class Artefacts:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def screenshot(self, session, name):
        path = os.path.join(self.folder, f"{name}.png")
        check(session.get_screenshot_as_file(path), f"no screenshot {name}")
        return path


# ---- running a test script -------------------------------------------------------------


def unavailable(binary, driver):
    if not os.access(binary, os.X_OK):
        return f"no program at {binary}"
    for tool in ("Xvfb", "setpriv", driver):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


def main(test, options_of_its_own=None):
    """Parses the common options (and those that `options_of_its_own` adds
    to the parser), runs `test(context)` and cleans up; exit status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--artefacts", required=True)
    if options_of_its_own:
        options_of_its_own(parser)
    options = parser.parse_args()
    reason = unavailable(options.app, options.driver) or testbed.namespaces_unavailable()
    if reason:
        print(f"skipped: {reason}")
        return SKIP
    context = Context(options)
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Failure(f"over the {SCRIPT_BUDGET_S} s budget")))
    signal.alarm(SCRIPT_BUDGET_S)
    try:
        test(context)
        print("passed")
        return 0
    except BaseException:
        traceback.print_exc()
        context.dump_logs()
        return 1
    finally:
        signal.alarm(0)
        context.close()


class Context:
    """What one script holds: its display, its copies and their drivers."""

    def __init__(self, options):
        self.options = options
        self.root = tempfile.mkdtemp(prefix="tlm-e2e-")
        self.artefacts = Artefacts(options.artefacts)
        self.display = None
        self.apps = []
        self.drivers = []
        self.bed = None
        self.extra_displays = []

    def new_display(self):
        if self.display is None:
            self.display = Display()
        return self.display

    def extra_display(self):
        """One more display, for a copy whose windows must not share one."""
        display = Display()
        self.extra_displays.append(display)
        return display

    def app(self, name="app", netns=None, display=True):
        app = App(self.options.app, self.new_display() if display else None, self.root, name, netns)
        self.apps.append(app)
        return app

    def attach(self, app):
        driver = Driver(app, self.options.driver, self.root)
        self.drivers.append(driver)
        app.session = app.thread.run(driver.connect) if app.thread else driver.connect()
        return app.session

    def lan_copy(self, name, address):
        """A copy in a namespace of its own, on the bridge with `address`
        ("a.b.c.d/len"); every copy made so far shares one display."""
        if self.bed is None:
            self.bed = testbed.Testbed()
        host = self.bed.host(name, [address], start=False)
        app = self.app(name, netns=host.ns)
        app.lan_address = host.address
        return app

    def dump_logs(self):
        for app in self.apps:
            if os.path.exists(app.stderr_path):
                print(f"--- {app.home} output:\n{app.error_output()}")
        for driver in self.drivers:
            with open(driver.log_path, encoding="utf-8", errors="replace") as f:
                print(f"--- {driver.log_path}:\n{f.read()[-4000:]}")

    def close(self):
        for driver in self.drivers:
            driver.close()
        for app in self.apps:
            app.kill()
        for display in [self.display] + self.extra_displays:
            if display:
                display.close()
        if self.bed:
            self.bed.close()
        shutil.rmtree(self.root, ignore_errors=True)


def run(test, options_of_its_own=None):
    sys.exit(main(test, options_of_its_own))
