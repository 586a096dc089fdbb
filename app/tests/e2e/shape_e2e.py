"""The main window keeps its shape against what a peer sends and against the
window's own limits, through its real window.

A `peer-host` copy on the same LAN names itself with 250 characters that
start with a right-to-left override, sends a message of 1,000 characters
without a space and offers files whose names carry an override or run long;
the window accepts one offer. The history, open at its end, stays there
while the first offers make the tray grow, so the next message is in view. A scripted peer added by address refuses the
connection with a reason of 1,000 characters. Every text from the peer or
the file system lies in an element of its own that isolates its direction,
with its characters as sent, but for a file name's direction controls, which
show as visible marks (and as "_" in the name a received file is saved
under); the name is one line cut with an ellipsis,
whole in its title; the refusal stays readable above the add-peer modal's
backdrop. At the default size and at the minimum one, with the alert, the
attachments and a full tray, the document is never wider or taller than the
window: only the history and the tray give way, each scrolling inside itself.
A history that overflows shows a scrollbar that takes its width, unless the
user's environment asks GTK for overlay scrollbars. A reader scrolled up
keeps the place while notes flood in, with a bounded part of them loaded,
goes down into them to the newest, and keeps the place through the
transfers page and back.
"""
import hashlib
import os
import socket
import subprocess
import threading
import uuid

import chat_e2e as chat
import desktop
import testbed
import transfers_e2e as transfers
import web_process_e2e
from desktop import check, wait_for
from selenium.webdriver.common.by import By

RLO = "\u202e"
# A display name at its own limit (256 bytes): the override and 249 letters.
NAME = RLO + "N" * 249
MESSAGE = RLO + "M" * 999
REASON = RLO + "W" * 999
# One offer of two short names, so that their order on one line can be seen;
# on disk the first is an HTML file whose name reads as a PDF.
SPOOFED = "請求書" + RLO + "fdp.html"
# What the page shows of it, and what it is saved as: the name as it is.
SPOOFED_SHOWN = "請求書⟨RLO⟩fdp.html"
SPOOFED_SAVED = "請求書_fdp.html"
PLAIN = "memo.txt"
LONG_FILE = "L" * 200 + ".txt"
# One more offer once the first is done (a peer sends two at a time), so
# that the tray holds more than its 220px.
MORE = "追加.txt"
ATTACHED = 8
# Enough messages that the history scrolls before the tray appears, and one
# sent after it has grown.
FILLER = 20
FILLER_TEXT = "履歴を埋めるメッセージ"
AFTER_TRAY = "トレイが広がった後のメッセージ"

# Long enough to wrap at both widths of the narrowing, so that the
# history's content grows while its box keeps its height.
NOTES = [f"メモ {n:03d} " + "折り返して何行にもなる長いメモの本文です。" * 14 for n in range(1, 301)]
WIDE, NARROW = (1000, 760), (820, 760)
OLDER_PAGES = 3
# Sent in one go while the reader is scrolled up inside the newest page.
ARRIVING = [f"届いたメモ {n}" for n in range(1, 11)]
# Sent in one go after those, over several refreshes, while the reader stays
# where they were: the history loads at most MAX_AHEAD notes after the one
# read at the top, and the reader who scrolls down goes on to the newest.
# 2,500 pass both that bound and the read-back's (550), come near what a
# paired peer may send in a minute, and grow an unbounded page past the
# memory bound below.
FLOOD_DEFAULT = 2500
MAX_AHEAD = 500
# What the web processes may grow by meanwhile: 2,500 notes all drawn took 88 MiB.
MAX_GROWTH_MIB = 50


def flood(count):
    return [f"流れ込むメモ {n:04d}" for n in range(1, count + 1)]


FLOOD = flood(FLOOD_DEFAULT)

ADDRESS, PEER_ADDRESS = "198.51.100.1", "198.51.100.2"
REFUSING_PORT = 24270
DEFAULT_SIZE, MINIMUM_SIZE = (1080, 760), (800, 560)
SETTINGS_DEFAULT, SETTINGS_MINIMUM = (680, 760), (560, 520)

# Every text of the peer or the file system, each with the element that holds
# it alone: (what, selector of the holders, the texts they hold). A holder
# isolates its text when its own box is a block (its text is a paragraph of
# its own) or when it is an isolate.
HOLDERS = """
const texts = arguments[0];
const isolated = (e) => {
  const style = getComputedStyle(e);
  return ['isolate', 'isolate-override', 'plaintext'].includes(style.unicodeBidi) ||
    !style.display.startsWith('inline');
};
const report = [];
for (const [what, selector, expected] of texts) {
  const holders = [...document.querySelectorAll(selector)];
  report.push({what, expected, found: holders.map((e) => ({text: e.textContent, isolated: isolated(e)}))});
}
return report;
"""

# Geometry of the window's parts, in CSS pixels.
LAYOUT = """
const box = (e) => { if (!e) return null; const r = e.getBoundingClientRect(); const s = getComputedStyle(e);
  return {top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height, width: r.width,
          scrollHeight: e.scrollHeight, clientHeight: e.clientHeight, scrollWidth: e.scrollWidth,
          clientWidth: e.clientWidth, padding: parseFloat(s.paddingTop) + parseFloat(s.paddingBottom)}; };
const q = (s) => document.querySelector(s);
const doc = document.scrollingElement;
return {
  window: {width: innerWidth, height: innerHeight},
  document: {scrollWidth: doc.scrollWidth, scrollHeight: doc.scrollHeight},
  sidebar: box(q('.sidebar')), main: box(q('main')), topbar: box(q('main > .topbar')),
  title: box(q('.conversation-title h1')), actions: box(q('.conversation-actions')),
  history: box(q('.history')), composer: box(q('.composer-area')), tray: box(q('.transfer-tray')),
  alert: box(q('.alert')), alertText: box(q('.alert > span')), alertClose: box(q('.alert > button')),
  attachments: box(q('.attachments')),
  sideways: [...document.querySelectorAll('.peers, .history, .attachments, .transfer-tray')]
    .filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.className),
};
"""

# The card of one offer, by the whole line of its names.
CARD = """
return [...document.querySelectorAll('.transfer-card')].find((c) =>
  c.querySelector('.file-info > :first-child').textContent === arguments[0]) ?? null;
"""
# Where each name of that card is drawn, in order.
NAME_BOXES = """
return [...arguments[0].querySelector('.file-info > :first-child').children].map((e) => {
  const r = e.getBoundingClientRect();
  return {text: e.textContent, left: r.left, right: r.right, top: r.top, width: r.width};
});
"""

# What is drawn at the middle of the alert's text: the alert itself, or
# whatever covers it.
ALERT_ON_TOP = """
const text = document.querySelector('.alert > span');
if (!text) return null;
const r = text.getBoundingClientRect();
const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 40), r.top + Math.min(r.height / 2, 8));
return {alert: text.textContent, onTop: !!hit && !!hit.closest('.alert'), hit: hit ? hit.className : null};
"""


# ---- a peer that refuses every connection --------------------------------------------


def read_line(sock):
    """The line a caller opens with; whatever came before the connection
    ended, as the refusing peer serves callers that may hang up at once."""
    out = bytearray()
    while not out.endswith(b"\n"):
        byte = sock.recv(1)
        if not byte:
            break
        out += byte
    return out.decode("utf-8", errors="replace").strip()


class RefusingPeer:
    """Answers the identity probe with a valid identity of its own and every
    automatic connection with a refusal and `reason`, as a peer may."""

    def __init__(self, ns, address, port, folder, reason):
        key, cert = os.path.join(folder, "refusing-key.pem"), os.path.join(folder, "refusing-cert.der")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/CN=tovik-lan-messenger", "-days", "2", "-keyout", key, "-outform", "DER",
                        "-out", cert], check=True, capture_output=True)
        with open(cert, "rb") as f:
            der = f.read()
        self.identity = {"deviceId": str(uuid.uuid4()), "displayName": "拒否する端末", "presence": "online",
                         "certificate": list(der), "fingerprint": hashlib.sha256(der).hexdigest()}
        self.reason = reason
        self.refusals = 0

        def listen():
            s = socket.create_server((address, port))
            s.settimeout(0.5)
            return s

        self.listener = testbed.in_namespace(ns, listen)
        self.closed = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                conn.settimeout(5)
                try:
                    line = read_line(conn)
                    if line == "TLM_IDENTITY 1":
                        conn.sendall(testbed.frame(self.identity))
                    elif line == "TLM_AUTO_TLS 1":
                        testbed.read_frame(conn)
                        conn.sendall(b"TLM_AUTO_TLS_ERROR 1\n" + testbed.frame({"error": self.reason}))
                        self.refusals += 1
                except OSError:
                    pass

    def close(self):
        self.closed = True
        self.thread.join(5)
        self.listener.close()


# ---- the window ---------------------------------------------------------------------------


def holders(session, texts):
    return session.execute_script(HOLDERS, texts)


def check_isolated(session, texts):
    for entry in holders(session, texts):
        found = entry["found"]
        shown = [f for f in found if f["text"] in entry["expected"]]
        check(sorted(f["text"] for f in shown) == sorted(entry["expected"]),
              f"{entry['what']}: each is not shown alone, as it is, in an element of its own: "
              f"{[ascii(f['text'])[:80] for f in found]}")
        check(all(f["isolated"] for f in shown), f"{entry['what']}: not direction-isolated")


def layout(session):
    return session.execute_script(LAYOUT)


def check_no_window_scroll(shown, where):
    window, document = shown["window"], shown["document"]
    check(document["scrollWidth"] <= window["width"], f"{where}: the document is {document['scrollWidth']}px wide "
                                                      f"in a {window['width']}px window")
    check(document["scrollHeight"] <= window["height"], f"{where}: the document is {document['scrollHeight']}px "
                                                        f"high in a {window['height']}px window")
    sidebar = shown["sidebar"]
    check(sidebar["top"] == 0 and sidebar["bottom"] == window["height"], f"{where}: the sidebar moved: {sidebar}")
    for part in ("topbar", "composer", "tray", "alert"):
        box = shown[part]
        check(box["top"] >= 0 and box["bottom"] <= window["height"] + 0.5,
              f"{where}: the {part} is not inside the window: {box}")
    check(shown["main"]["right"] <= window["width"] + 0.5, f"{where}: the main area runs past the window")
    close = shown["alertClose"]
    check(close["right"] <= window["width"] and close["width"] > 0, f"{where}: the alert's close button {close}")
    check(shown["alertText"]["scrollWidth"] <= shown["alertText"]["clientWidth"] + 1,
          f"{where}: the alert's text is wider than its bar")
    title, actions = shown["title"], shown["actions"]
    check(title["right"] <= actions["left"], f"{where}: the name runs under the header's buttons: {title} {actions}")
    check(not shown["sideways"], f"{where}: these scroll sideways: {shown['sideways']}")
    tray = shown["tray"]
    check(tray["height"] <= 220 + 0.5, f"{where}: the tray is {tray['height']}px high")
    check(tray["scrollHeight"] > tray["clientHeight"], f"{where}: the full tray does not scroll inside itself")


def check_cards_fit(session, where):
    """No card's content is wider than the card. Each is brought into the
    tray's view first: the engine lays out only the cards in sight."""
    for card in session.find_elements(By.CSS_SELECTOR, ".transfer-tray > .transfer-card"):
        session.execute_script("arguments[0].scrollIntoView({block: 'nearest'});", card)
        desktop.drawn(session)
        sizes = session.execute_script("return [arguments[0].scrollWidth, arguments[0].clientWidth];", card)
        check(sizes[0] <= sizes[1], f"{where}: a card's content is {sizes[0]}px wide in a card of {sizes[1]}px")


def check_shared_shortfall(shown, where):
    """The history (100px at least where there is room) and the full tray
    (220px) both give way, each by the same share of what it holds inside
    its spacing."""
    history, tray = shown["history"], shown["tray"]
    shares = [(full - box["height"]) / (full - box["padding"]) for full, box in ((100, history), (220, tray))]
    check(all(0 < share < 1 for share in shares) and abs(shares[0] - shares[1]) < 0.02,
          f"{where}: the history ({history['height']:.1f}px) and the tray ({tray['height']:.1f}px) "
          f"give way by {shares[0]:.3f} and {shares[1]:.3f} of their room")


def name_row(session):
    for row in session.find_elements(By.CSS_SELECTOR, ".peers > .peer"):
        if transfers.text(row.find_element(By.CSS_SELECTOR, ".peer-copy strong")) == NAME:
            return row
    return None


def resize(session, size, minimum=False):
    # A minimum is reached by asking for less, as a user's drag would.
    asked = (size[0] // 2, size[1] // 2) if minimum else size
    session.set_window_rect(width=asked[0], height=asked[1])
    wait_for(f"the window at {size}", lambda: desktop.inner_size(session) == size)
    desktop.drawn(session)


def check_one_line_name(session):
    for selector in (".peer-copy strong", ".conversation-title h1"):
        shown = session.execute_script("""
          const e = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent === arguments[1]);
          if (!e) return null;
          const s = getComputedStyle(e);
          return {title: e.getAttribute('title'), cut: e.scrollWidth > e.clientWidth, ellipsis: s.textOverflow,
                  wrap: s.whiteSpace};
        """, selector, NAME)
        check(shown, f"{selector}: the name is not shown whole in one element")
        check(shown["title"] == NAME, f"{selector}: the whole name is not its title: {shown['title']!r}")
        check(shown["cut"] and shown["ellipsis"] == "ellipsis" and shown["wrap"] == "nowrap",
              f"{selector}: the name is not one line cut with an ellipsis: {shown}")


def test(context):
    global FLOOD
    FLOOD = flood(context.options.flood)
    peer_host = desktop.peer_host_beside(context.options.app)
    context.bed = testbed.Testbed(peer_host)
    app = context.lan_copy("window", f"{ADDRESS}/24")
    app.write_settings(displayName="受信側", port=24250)
    peer = context.bed.host("peer", [f"{PEER_ADDRESS}/24"], start=False)
    peer.name = NAME
    peer.write_settings()
    peer.start()
    app.start()
    context.attach(app)
    app.on(transfers.main_view)
    peer_id = peer.snapshot()["identity"]["deviceId"]
    app_id = app.on(lambda s: desktop.call(s, "snapshot"))["identity"]["deviceId"]
    wait_for("the window trusted by the peer", lambda: (peer.peer(app_id) or {}).get("trusted"), 45)
    app.on(lambda s: wait_for("the peer trusted in the window", lambda: any(
        p["deviceId"] == peer_id and p["trusted"] for p in desktop.call(s, "snapshot")["peers"]), timeout=45))

    app.on(lambda s: check_reading_place(context, s, app))

    files = os.path.join(context.root, "送る")
    os.makedirs(files)

    def made(name, data=b"x"):
        path = os.path.join(files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    peer.call("send_message", peerId=app_id, text=MESSAGE)
    for n in range(FILLER):
        peer.call("send_message", peerId=app_id, text=f"{FILLER_TEXT} {n + 1}")
    opened = app.on(history_at_end)
    pair = peer.call("offer_files", peerId=app_id, paths=[made(SPOOFED, b"<html></html>"), made(PLAIN)])
    peer.call("offer_files", peerId=app_id, paths=[made(LONG_FILE)])
    app.on(lambda s: check_end_kept_as_tray_grows(context, s, opened["height"], lambda: peer.call(
        "send_message", peerId=app_id, text=AFTER_TRAY)))
    inbox = os.path.join(app.home, "受信")
    os.makedirs(inbox)
    refusing = RefusingPeer(peer.ns, PEER_ADDRESS, REFUSING_PORT, context.root, REASON)
    try:
        app.on(lambda s: receive_pair(s, pair, inbox))
        peer.call("offer_files", peerId=app_id, paths=[made(MORE)])
        app.on(lambda s: check_window(context, s, inbox, files))
        app.on(lambda s: check_settings(context, s))
    finally:
        refusing.close()
    check(refusing.refusals == 1, f"the scripted peer refused {refusing.refusals} connections")

    # The user's own choice of overlay scrollbars stands: the same store,
    # whose own conversation opens overflowing.
    app.kill()
    chat.restart(context, app, GTK_OVERLAY_SCROLLING="1")
    app.on(lambda s: check_scrollbar_width(s, taken=False))


PAIR_NAMES = f"{SPOOFED_SHOWN}、{PLAIN}"

# Where the history stands: how far its end lies below what it shows, and
# where a bubble of that text is drawn within it.
HISTORY_END = """
const h = document.querySelector('.history');
if (!h) return null;
const r = h.getBoundingClientRect();
const bubble = [...h.querySelectorAll('.bubble')].find((b) => b.textContent === arguments[0]);
const b = bubble ? bubble.getBoundingClientRect() : null;
return {below: h.scrollHeight - h.scrollTop - h.clientHeight, height: h.clientHeight, scrolls: h.scrollHeight > h.clientHeight,
        bubble: b && {top: b.top - r.top, bottom: b.bottom - r.top}};
"""


def history_end(session, text=""):
    return session.execute_script(HISTORY_END, text)


def history_at_end(session):
    """The peer's conversation open on its newest message, with more than it can show."""
    wait_for("the peer's row", lambda: name_row(session)).click()
    last = f"{FILLER_TEXT} {FILLER}"
    shown = wait_for("the newest message in view", lambda: (lambda h: h if h and h["bubble"] else None)(
        history_end(session, last)))
    check(shown["scrolls"] and shown["below"] < 1, f"the history does not open scrollable at its end: {shown}")
    return shown


def check_end_kept_as_tray_grows(context, session, height, send):
    """Two offers make the tray grow and the history shrink by more than what
    still counts as its end; the history stays at its end, so the message
    that comes next is scrolled into view."""
    wait_for("both offers", lambda: len(transfers.cards(session)) == 2)
    desktop.drawn(session)
    shrunk = history_end(session)
    print(f"the history shrank from {height}px to {shrunk['height']}px with the tray, {shrunk['below']}px above its end")
    check(height - shrunk["height"] >= 100, f"the tray took only {height - shrunk['height']}px")
    send()
    wait_for("the next message", lambda: history_end(session, AFTER_TRAY)["bubble"])
    desktop.drawn(session)
    shown = history_end(session, AFTER_TRAY)
    transfers.screenshot(context, session, "history-end-after-tray")
    check(shown["bubble"]["top"] >= 0 and shown["bubble"]["bottom"] <= shown["height"] + 0.5,
          f"the message after the tray grew is not in view: {shown}")


# Where the history stands and the message read at its top: the first row
# that reaches below the history's top edge, or the row of the given text.
READING = """
const h = document.querySelector('.history');
const top = h.getBoundingClientRect().top;
const rows = [...h.querySelectorAll('.message-row')];
const row = arguments[0] === null
  ? rows.find((r) => r.getBoundingClientRect().bottom > top + 1)
  : rows.find((r) => r.querySelector('.bubble').textContent === arguments[0]);
return {count: rows.length, scrollTop: h.scrollTop, below: h.scrollHeight - h.scrollTop - h.clientHeight,
        contentHeight: h.scrollHeight, row: row && {text: row.querySelector('.bubble').textContent,
                                                   top: row.getBoundingClientRect().top - top}};
"""


def reading(session, text=None):
    return session.execute_script(READING, text)


def own_row(session):
    return session.find_element(By.XPATH, "//button[contains(@class, 'peer')][.//span[@class='self-tag']]")


def newest_page_at_end(session):
    return wait_for("the newest note at the end", lambda: (lambda r: r["count"] == chat.PAGE and r["below"] < 1)(
        reading(session)))


# The history's scrollbar: the width that it takes from the history's layout
# (the history has no border), once the history overflows.
SCROLLBAR = """
const h = document.querySelector('.history');
return h && {overflows: h.scrollHeight > h.clientHeight, width: h.offsetWidth - h.clientWidth};
"""


def check_scrollbar_width(session, taken):
    shown = wait_for("an overflowing history", lambda: (lambda b: b if b and b["overflows"] else None)(
        session.execute_script(SCROLLBAR)))
    print(f"the overflowing history's scrollbar takes {shown['width']}px of its width")
    check((shown["width"] > 0) == taken,
          f"the history's scrollbar takes {shown['width']}px of its width; it should take "
          f"{'some' if taken else 'none'}")


def check_reading_place(context, session, app):
    """The own notes: at the end through a width-only narrowing, in place as
    older pages are put in front, in place as notes arrive while the reader
    is scrolled up inside the newest page, with no more loaded than the bound
    however many arrive, and in place through the transfers page and back."""
    own = desktop.call(session, "snapshot")["identity"]["deviceId"]
    check(session.execute_async_script(chat.SEND_NOTES, own, NOTES) is True, "seeding the notes")
    resize(session, WIDE)
    wait_for("the own row", lambda: own_row(session)).click()
    newest_page_at_end(session)
    check_scrollbar_width(session, taken=True)

    wide = reading(session)
    resize(session, NARROW)
    narrow = reading(session)
    print(f"narrowed from {WIDE[0]} to {NARROW[0]}px: the content grew from {wide['contentHeight']}px to "
          f"{narrow['contentHeight']}px, {narrow['below']}px above the end")
    transfers.screenshot(context, session, "history-end-after-narrowing")
    check(narrow["contentHeight"] - wide["contentHeight"] >= 100,
          f"the notes did not wrap further: {wide['contentHeight']}px, then {narrow['contentHeight']}px")
    check(narrow["below"] < 1, f"the narrowed history ends {narrow['below']}px above its end")
    # A refresh that brings nothing new leaves it there.
    chat.after_refresh(session)
    check(reading(session)["below"] < 1, f"after a refresh the history ends {reading(session)['below']}px above its end")

    for page in range(1, OLDER_PAGES + 1):
        session.execute_script("document.querySelector('.history').scrollTop = 0;")
        desktop.drawn(session)
        before = reading(session)
        chat.button(session, "以前のメッセージを表示").click()
        loaded = before["count"] + chat.PAGE
        wait_for(f"{loaded} notes", lambda: reading(session)["count"] == loaded)
        desktop.drawn(session)
        after = reading(session, before["row"]["text"])
        moved = after["row"]["top"] - before["row"]["top"]
        print(f"older page {page}: the note read at the top moved {moved:.1f}px, "
              f"the scroll position from {before['scrollTop']} to {after['scrollTop']}")
        check(abs(moved) <= 1, f"older page {page}: the note read at the top moved {moved:.1f}px on screen")
    transfers.screenshot(context, session, "older-pages-in-front")
    resize(session, DEFAULT_SIZE)
    check_place_kept_as_notes_arrive(context, session, own)
    check_bounded_while_scrolled_up(context, session, app, own)
    check_place_kept_through_transfers(context, session)


def check_place_kept_as_notes_arrive(context, session, own):
    """Opened anew, on its newest page only, and scrolled up one screen: ten
    notes sent through the command (the page's own send would scroll to the
    end) leave the note read at the top where it is."""
    wait_for("the peer's row", lambda: name_row(session)).click()
    wait_for("the peer's conversation", lambda: transfers.conversation_name(session) == NAME)
    own_row(session).click()
    newest_page_at_end(session)
    # The choice scrolls to the end once its refresh is answered: the user scrolls after that.
    chat.after_refresh(session)
    session.execute_script("const h = document.querySelector('.history'); h.scrollTop -= h.clientHeight;")
    desktop.drawn(session)
    before = reading(session)
    check(before["below"] >= 100, f"one screen up, the history ends only {before['below']}px below")
    check(session.execute_async_script(chat.SEND_NOTES, own, ARRIVING) is True, "sending the notes")
    wait_for("the notes in the history", lambda: chat.texts(session)[-1] == ARRIVING[-1])
    desktop.drawn(session)
    after = reading(session, before["row"]["text"])
    transfers.screenshot(context, session, "place-kept-as-notes-arrive")
    check(after["row"], f"the note read at the top ({before['row']['text'][:8]}) left the history")
    moved = after["row"]["top"] - before["row"]["top"]
    print(f"{len(ARRIVING)} notes arrived while scrolled up: the note read at the top moved {moved:.1f}px, "
          f"{before['count']} notes loaded, then {after['count']}")
    check(abs(moved) <= 1, f"{len(ARRIVING)} notes arrived: the note read at the top moved {moved:.1f}px on screen")


def web_memory_mib(app):
    """The resident memory of the program's web processes, in MiB."""
    total = 0
    for pid in web_process_e2e.web_processes(app):
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return total / 1024


SCROLL_TO_BOTTOM = "const h = document.querySelector('.history'); h.scrollTop = h.scrollHeight;"
# Only the texts, which the history holds thousands of: no layout is asked for.
TEXTS = "return [...document.querySelectorAll('.history .bubble')].map((b) => b.textContent);"
LAST_TEXT = "return [...document.querySelectorAll('.history .bubble')].at(-1)?.textContent ?? null;"


def check_one_run(session, where):
    """The notes loaded are one run of what was sent, each once."""
    shown = session.execute_script(TEXTS)
    sent = NOTES + ARRIVING + FLOOD
    start = sent.index(shown[0])
    check(shown == sent[start:start + len(shown)], f"{where}: the notes loaded are not one run of those sent")


def check_bounded_while_scrolled_up(context, session, app, own):
    """Still scrolled up: the flood arrives over several refreshes. The
    history loads no more than the bound after the note read at the top,
    which stays in place, and the web process does not grow with them; the
    reader who scrolls down goes on into them until the newest, and there
    the history keeps to the newest page again."""
    desktop.drawn(session)
    before = reading(session)
    memory = web_memory_mib(app)
    check(session.execute_async_script(chat.SEND_NOTES, own, FLOOD) is True, "sending the flood")
    chat.after_refresh(session)
    desktop.drawn(session)
    after = reading(session, before["row"]["text"])
    grown = web_memory_mib(app)
    transfers.screenshot(context, session, "bounded-while-scrolled-up")
    moved = after["row"]["top"] - before["row"]["top"] if after["row"] else None
    print(f"{len(FLOOD)} notes arrived while scrolled up: {before['count']} notes loaded, then {after['count']}; "
          f"the note read at the top moved {moved}px; the web processes {memory:.0f} MiB, then {grown:.0f} MiB")
    check(after["count"] <= before["count"] + MAX_AHEAD,
          f"{after['count']} notes loaded while scrolled up, from {before['count']}")
    check(grown - memory <= MAX_GROWTH_MIB, f"the web processes grew from {memory:.0f} MiB to {grown:.0f} MiB")
    check(after["row"] and abs(moved) <= 1, f"the note read at the top moved {moved}px on screen")
    check_one_run(session, "scrolled up")

    # Each scroll to the bottom waits for the next page at least, so the way
    # down ends within a scroll a page; one read of the last note serves the
    # loop and the wait, as pages may land meanwhile.
    steps = 0
    while (last := session.execute_script(LAST_TEXT)) != FLOOD[-1]:
        steps += 1
        check(steps <= len(FLOOD) // chat.PAGE, f"{steps} scrolls to the bottom did not reach the newest note")
        # Once what landed is drawn, so that the scroll is the user's and no change of size.
        desktop.drawn(session)
        session.execute_script(SCROLL_TO_BOTTOM)
        wait_for("the notes that follow", lambda last=last: session.execute_script(LAST_TEXT) != last)
        check_one_run(session, f"down step {steps}")
    desktop.drawn(session)
    session.execute_script(SCROLL_TO_BOTTOM)
    chat.after_refresh(session)
    desktop.drawn(session)
    down = reading(session)
    transfers.screenshot(context, session, "down-to-the-newest")
    print(f"down to the newest in {steps} scrolls to the bottom; then {down['count']} notes loaded, "
          f"the web processes {web_memory_mib(app):.0f} MiB")
    check(down["count"] == chat.PAGE and down["below"] < 1,
          f"at the newest, {down['count']} notes loaded, the end {down['below']}px below")


def check_place_kept_through_transfers(context, session):
    """Scrolled up, the transfers page and back shows the note read at the
    top where it was; at the end, the end."""
    shortcut = lambda: session.find_element(By.CSS_SELECTOR, "button.transfer-shortcut")

    def there_and_back():
        shortcut().click()
        wait_for("the transfers page", lambda: not session.find_elements(By.CSS_SELECTOR, ".history"))
        shortcut().click()
        wait_for("the conversation again", lambda: session.find_elements(By.CSS_SELECTOR, ".history"))
        desktop.drawn(session)

    session.execute_script("const h = document.querySelector('.history'); h.scrollTop -= h.clientHeight + 37;")
    desktop.drawn(session)
    before = reading(session)
    there_and_back()
    after = reading(session, before["row"]["text"])
    transfers.screenshot(context, session, "place-kept-through-transfers")
    moved = after["row"]["top"] - before["row"]["top"]
    print(f"the transfers page and back: the note read at the top moved {moved:.1f}px")
    check(abs(moved) <= 1, f"the transfers page and back: the note read at the top moved {moved:.1f}px")

    session.execute_script(SCROLL_TO_BOTTOM)
    desktop.drawn(session)
    there_and_back()
    check(reading(session)["below"] < 1, f"at the end, back {reading(session)['below']}px above the end")


def receive_pair(session, pair, inbox):
    wait_for("the peer's row", lambda: name_row(session)).click()
    wait_for("the peer's conversation", lambda: transfers.conversation_name(session) == NAME)
    wait_for("the peer's message", lambda: session.execute_script(
        "return [...document.querySelectorAll('.bubble')].some((b) => b.textContent === arguments[0]);", MESSAGE))
    wait_for("both offers", lambda: len(transfers.cards(session)) == 2)
    desktop.call(session, "accept_transfer", {"transferId": pair, "directory": inbox})
    transfers.wait_status(session, PAIR_NAMES, "完了", timeout=30)


def check_window(context, session, inbox, files):
    wait_for("the third offer", lambda: len(transfers.cards(session)) == 3)
    saved = [os.path.join(inbox, SPOOFED_SAVED), os.path.join(inbox, PLAIN)]
    check(sorted(os.listdir(inbox)) == sorted([SPOOFED_SAVED, PLAIN]), f"the inbox holds {os.listdir(inbox)}")
    check(transfers.card(session, PAIR_NAMES)["saved"] == [f"保存先: {p}" for p in saved], "the saved paths")

    # With room for it, nothing gives way: the history has at least 100px and
    # the full tray its 220px.
    resize(session, DEFAULT_SIZE)
    shown = layout(session)
    check(shown["history"]["height"] >= 100 and shown["tray"]["height"] >= 219.5,
          f"default: the history {shown['history']} or the tray {shown['tray']} gave way")

    dropped = [os.path.join(files, SPOOFED)] + [os.path.join(files, LONG_FILE)] * (ATTACHED - 1)
    for path in dropped:
        transfers.attach_by_drop(session, path)
    wait_for("the dropped files", lambda: (transfers.attachments(session) or {}).get("count") == f"{ATTACHED}件のファイル")

    # The refusal, while the modal stays open.
    session.find_element(By.CSS_SELECTOR, "button[aria-label='IPで端末を追加']").click()
    modal = session.find_element(By.CSS_SELECTOR, ".modal-backdrop .modal[role=dialog]")
    host, port = modal.find_elements(By.CSS_SELECTOR, ".endpoint input")
    host.send_keys(PEER_ADDRESS)
    port.clear()
    port.send_keys(str(REFUSING_PORT))
    transfers.click_when_enabled(session, "接続する", lambda: transfers.button(modal, "接続する"))
    shown = wait_for("the refusal", lambda: session.execute_script(ALERT_ON_TOP), timeout=30)
    check(shown["alert"] == REASON, f"the alert reads {shown['alert']!r}")
    check(shown["onTop"], f"the alert is covered by {shown['hit']!r} while the modal is open")
    check(session.find_elements(By.CSS_SELECTOR, ".modal-backdrop .modal[role=dialog]"), "the modal closed")
    transfers.screenshot(context, session, "refusal-over-modal")
    modal.find_element(By.CSS_SELECTOR, ".modal-heading button[aria-label='閉じる']").click()
    wait_for("the modal to close", lambda: not session.find_elements(By.CSS_SELECTOR, ".modal-backdrop"))

    for where, size in (("default", DEFAULT_SIZE), ("minimum", MINIMUM_SIZE)):
        resize(session, size, where == "minimum")
        shown = layout(session)
        transfers.screenshot(context, session, f"hostile-{where}")
        print(f"{where}: history {shown['history']['height']:.1f}px, tray {shown['tray']['height']:.1f}px")
        check_no_window_scroll(shown, where)
        check_cards_fit(session, where)
        check_shared_shortfall(shown, where)
    resize(session, DEFAULT_SIZE)

    texts = [
        ["the peer's name in its row", ".peers .peer-copy strong", [NAME]],
        ["the peer's name in the header", ".conversation-title h1", [NAME]],
        ["the message", ".history .bubble", [MESSAGE]],
        ["the refusal", ".alert > span", [REASON]],
        ["each file name of a card", ".transfer-card .file-info > :first-child > *",
         [SPOOFED_SHOWN, PLAIN, LONG_FILE, MORE]],
        ["each saved path", ".transfer-card .saved-path > *", saved],
        ["each attached file name", ".attachments > small", [SPOOFED_SHOWN] + [LONG_FILE] * (ATTACHED - 1)],
    ]
    check_isolated(session, texts)
    check_one_line_name(session)
    # In view, so that the engine lays the card out.
    card = session.execute_script(CARD, PAIR_NAMES)
    session.execute_script("arguments[0].scrollIntoView({block: 'nearest'});", card)
    desktop.drawn(session)
    names = session.execute_script(NAME_BOXES, card)
    check([n["text"] for n in names] == [SPOOFED_SHOWN, PLAIN] and all(n["width"] > 0 for n in names),
          f"the card's names: {names}")
    check(names[0]["top"] == names[1]["top"] and names[0]["right"] <= names[1]["left"],
          f"the override in one name reorders the card's list of names: {names}")
    check_speed_dialog(context, session)


def check_speed_dialog(context, session):
    """The speed dialog names the peer, isolated and wrapped inside the
    dialog, in the smallest window too."""
    transfers.click_when_enabled(session, "速度チェック", lambda: transfers.button(session, "速度チェック"))
    wait_for("the speed dialog", lambda: session.execute_script(
        "return document.querySelector('dialog.speed-dialog')?.open === true;"))
    check_isolated(session, [["the name in the speed dialog", "dialog.speed-dialog .speed-peer > *",
                              [NAME]]])
    resize(session, MINIMUM_SIZE, True)
    shown = session.execute_script("""
      const d = document.querySelector('dialog.speed-dialog'), r = d.getBoundingClientRect();
      const peer = d.querySelector('.speed-peer');
      return {inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
              wraps: peer.scrollWidth <= peer.clientWidth, rect: [r.left, r.top, r.right, r.bottom]};
    """)
    context.artefacts.screenshot(session, "speed-dialog-minimum")
    check(shown["inside"] and shown["wraps"], f"the speed dialog in the smallest window: {shown}")
    resize(session, DEFAULT_SIZE)
    session.find_element(By.CSS_SELECTOR, "dialog.speed-dialog .speed-heading > button").click()
    wait_for("the speed dialog to close", lambda: not session.execute_script(
        "return document.querySelector('dialog.speed-dialog')?.open === true;"))


def check_settings(context, session):
    """The settings window at its default and minimum sizes, with the
    peer's name in its list and in the question before a deletion."""
    main = session.current_window_handle
    session.find_element(By.CSS_SELECTOR, "button[aria-label='アプリ設定を開く']").click()
    desktop.window_by_title(session, desktop.SETTINGS_TITLE)
    wait_for("the peer in the settings' list", lambda: session.execute_script(
        "return [...document.querySelectorAll('select option')].some((o) => o.textContent === arguments[0]);", NAME))
    for where, size in (("default", SETTINGS_DEFAULT), ("minimum", SETTINGS_MINIMUM)):
        resize(session, size, where == "minimum")
        shown = session.execute_script("""
          const doc = document.scrollingElement, body = document.querySelector('.settings-body');
          return {width: doc.scrollWidth, height: doc.scrollHeight, body: body.scrollHeight > body.clientHeight,
                  sideways: body.scrollWidth > body.clientWidth,
                  heading: document.querySelector('.settings-window > .topbar').getBoundingClientRect().top};
        """)
        context.artefacts.screenshot(session, f"settings-{where}")
        check(shown["width"] <= size[0] and shown["height"] <= size[1] and shown["heading"] == 0
              and not shown["sideways"],
              f"settings, {where}: the window scrolls as a whole: {shown}")
        check(where == "default" or shown["body"], f"settings, {where}: the body does not scroll inside itself")
    resize(session, SETTINGS_DEFAULT)
    choice = session.find_element(By.CSS_SELECTOR, "select")
    session.execute_script("arguments[0].scrollIntoView({block: 'center'});", choice)
    session.execute_script("""
      const select = arguments[0];
      select.value = [...select.options].find((o) => o.textContent === arguments[1]).value;
      select.dispatchEvent(new Event('change', {bubbles: true}));
    """, choice, NAME)
    transfers.click_when_enabled(session, "履歴を削除", lambda: transfers.button(session, "履歴を削除"))
    question = session.find_element(By.CSS_SELECTOR, ".modal[role=dialog] > p")
    check(question.get_property("textContent") == f"「{NAME}」との会話履歴をこのPCから削除します。この操作は取り消せません。",
          "the question before a deletion")
    check_isolated(session, [["the name in the question", ".modal[role=dialog] > p > *", [NAME]]])
    check(session.execute_script("const m = document.querySelector('.modal'); return m.scrollWidth <= m.clientWidth;"),
          "the question is wider than its modal")
    desktop.drawn(session)
    context.artefacts.screenshot(session, "settings-delete-question")
    transfers.button(session, "キャンセル").click()
    session.switch_to.window(main)


def options_of_its_own(parser):
    parser.add_argument("--flood", type=int, default=FLOOD_DEFAULT,
                        help="the notes that arrive while the reader is scrolled up")


if __name__ == "__main__":
    desktop.run(test, options_of_its_own)
