"""The shell's page-side operations in the real program: replies on the
page's channel, which come as the envelope's JSON text (the snapshot's keys
in ascending byte order at every depth), the native chooser (opened, seen,
canceled; answered through the test build's channel), and file drops, which
reach the page as event data, with a name that is not UTF-8 left out. The
data folder lies on a file system of 1 GiB, so its free space is below the
floor under which no peer's message is stored: the main window says so.
"""
import re

import desktop
import testbed
from desktop import check, wait_for

testbed.with_private_mounts()

# The whole of the small file system: what the store takes leaves less than
# the shipped floor (1 GiB) free.
DATA_FS_SIZE = "1g"


# Posts one message as the page's client does and tells what arrived: the
# type of the reply, and after the page's one JSON.parse the keys of every
# object at every depth, in the order in which the page sees them.
REPLY_KEYS = """
const [message, done] = arguments;
const keyLists = (value, path, out) => {
  if (Array.isArray(value)) {
    value.forEach((item, index) => keyLists(item, `${path}[${index}]`, out));
  } else if (value !== null && typeof value === 'object') {
    out.push([path, Object.keys(value)]);
    for (const [key, item] of Object.entries(value)) keyLists(item, `${path}.${key}`, out);
  }
  return out;
};
window.webkit.messageHandlers.tovik.postMessage(message).then(
  (reply) => done({type: typeof reply, keys: typeof reply === 'string' ? keyLists(JSON.parse(reply), '', []) : []}),
  (e) => done({type: 'rejected', error: String(e)}));
"""


def test_call(session, request):
    return session.execute_async_script(
        """
        const [message, done] = arguments;
        window.webkit.messageHandlers.tovikTest.postMessage(message).then(done, (e) => done({threw: String(e)}));
        """, desktop.json.dumps(request))


def start_dialog(session, options):
    session.execute_script(
        """
        window.__dialog = undefined;
        window.webkit.messageHandlers.tovik.postMessage(JSON.stringify({op: 'dialog:open', args: arguments[0]}))
          .then((text) => { window.__dialog = JSON.parse(text); });
        """, options)


def dialog_answer(session):
    return wait_for("the dialog's answer", lambda: session.execute_script("return window.__dialog;"))


def check_chooser(session):
    # A real GTK chooser: open, seen, canceled by the user; the call answers null.
    start_dialog(session, {"multiple": True, "directory": False})
    state = wait_for("the chooser to open", lambda: (lambda s: s if s["open"] else None)(
        test_call(session, {"chooser": "state"})))
    check(state["title"] == "ファイルを選択", f"chooser {state}")
    check(test_call(session, {"chooser": "cancel"}) is True, "cancel the chooser")
    check(dialog_answer(session) == {"ok": None}, "a canceled chooser answers null")

    start_dialog(session, {"multiple": False, "directory": True})
    state = wait_for("the folder chooser", lambda: (lambda s: s if s["open"] else None)(
        test_call(session, {"chooser": "state"})))
    check(state["title"] == "フォルダを選択", f"folder chooser {state}")
    test_call(session, {"chooser": "cancel"})
    dialog_answer(session)

    # Scripted answers, as the tests of the views use them.
    cases = [
        ({"multiple": True}, ["/tmp/a b.txt", "/tmp/日本語.txt"], {"ok": ["/tmp/a b.txt", "/tmp/日本語.txt"]}),
        ({"directory": True}, ["/tmp/受信"], {"ok": "/tmp/受信"}),
        ({"multiple": True}, None, {"ok": None}),
    ]
    for options, paths, answer in cases:
        test_call(session, {"choose": paths})
        start_dialog(session, options)
        got = dialog_answer(session)
        check(got == answer, f"dialog {options} with {paths}: {got}")
        check(test_call(session, {"chooser": "state"})["open"] is False, "no chooser was opened")


def check_replies_as_text(session):
    # Each call answers with the envelope's JSON text, also the asynchronous
    # commands, whose answer comes back from the task pool, the shell's
    # operations and the refusals.
    for message in ({"cmd": "add_peer", "args": {"host": "127.0.0.1", "port": 70000}},
                    {"cmd": "Snapshot", "args": {}},
                    {"op": "window:label", "args": {}},
                    {"op": "window:close", "args": {}}):
        desktop.envelope_of(session, message)
    # The snapshot reaches the page with its keys in ascending byte order at
    # every depth, on every call.
    expected_top = ["discoveryError", "identity", "interfaces", "lowSpace", "now", "peers", "running", "settings",
                    "transfers"]
    for _ in range(3):
        seen = session.execute_async_script(REPLY_KEYS, desktop.json.dumps({"cmd": "snapshot", "args": {}}))
        check(seen["type"] == "string", f"the snapshot's reply is a JSON text: {seen}")
        lists = dict((path, keys) for path, keys in seen["keys"])
        check(lists.get("") == ["ok"], f"the envelope: {lists.get('')}")
        check(lists.get(".ok") == expected_top, f"the snapshot's keys: {lists.get('.ok')}")
        check(lists.get(".ok.lowSpace") == ["floor", "folder", "free"], f"the low space: {lists.get('.ok.lowSpace')}")
        for path in (".ok.identity", ".ok.settings", ".ok.peers[0]"):
            check(path in lists, f"no object at {path}: {sorted(lists)}")
        for path, keys in lists.items():
            check(keys == sorted(keys, key=lambda key: key.encode()), f"keys at {path or 'the top'}: {keys}")


def check_drops(session):
    # The main view listens to drops; the events are caught here before it.
    session.execute_script(
        """
        window.__events = [];
        window.__TOVIK_SHELL_EVENT__ = (name, payload) => window.__events.push([name, payload]);
        """)
    uris = ["file:///tmp/dropped%20file.txt", "file:///tmp/%FF%FE.bin", "https://example.com/not-a-file",
            "file:///tmp/%3C/script%3E%27%22.txt"]
    test_call(session, {"drop": uris})
    events = wait_for("the drop event", lambda: session.execute_script("return window.__events;"))
    check(len(events) == 1 and events[0][0] == "drag-drop", f"one event per drop, to its window: {events}")
    check(isinstance(events[0][1], str), "the payload arrives as a JSON text")
    payload = desktop.json.loads(events[0][1])
    # A name that is not UTF-8 and an address that is not a local file are left out.
    check(payload == {"type": "drop", "paths": ["/tmp/dropped file.txt", "/tmp/</script>'\".txt"]},
          f"drop payload {payload}")
    check(session.current_url == "tovik://localhost/index.html", "a drop never navigates the view")


BANNER = """
const main = document.querySelector('.app > main');
const banner = main.querySelector('.low-space');
if (!banner) return null;
const edges = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right]; };
return {text: banner.textContent, first: main.firstElementChild === banner, buttons: banner.querySelectorAll('button').length,
        banner: edges(banner), main: edges(main)};
"""


def check_low_space_banner(context, app, session):
    low = desktop.call(session, "snapshot")["lowSpace"]
    check(low is not None and low["floor"] == str(1024 ** 3) and low["folder"] == app.data_dir,
          f"the snapshot on a data folder of {DATA_FS_SIZE}: {low}")
    shown = wait_for("the low-space banner", lambda: session.execute_script(BANNER))
    # The free space moves as the store writes; its size format is one decimal of MB below 1 GiB.
    pattern = (re.escape(f"空き容量が不足しているため、メッセージを受信できません。{app.data_dir} のあるディスクに "
                         "1.00 GB 以上の空きが必要です（現在 ") + r"\d+\.\d MB）")
    check(re.fullmatch(pattern, shown["text"]), f"the banner: {shown['text']!r}")
    check(shown["first"] and shown["buttons"] == 0, f"the banner heads the main area and has no button: {shown}")
    check(shown["banner"] == shown["main"], f"the banner spans the main area's top: {shown}")
    desktop.drawn(session)
    context.artefacts.screenshot(session, "low-space-banner")


def test(context):
    app = context.app()
    testbed.private_tmpfs(app.data_home, DATA_FS_SIZE, "tlm-e2e-data")
    app.start()
    session = context.attach(app)
    wait_for("the main page", lambda: session.execute_script("return !!document.querySelector('#app > .app');"))
    check_low_space_banner(context, app, session)
    check_replies_as_text(session)
    check_chooser(session)
    check_drops(session)


if __name__ == "__main__":
    desktop.run(test)
