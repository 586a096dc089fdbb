"""The main window as two users on one LAN use it, through their real windows.

Alpha and Beta run in two namespaces on one bridge and find each other; each
list shows the other trusted. They chat both ways through the composer with
texts that keep their leading spaces, line breaks and markup-like characters,
each shown exactly once; Beta's window counts the unread messages in the row
and in the title until that conversation is opened. A message to Beta while
its program is killed stays unconfirmed until "再送" delivers it to the
restarted copy. Alpha's notes to self, seeded through the command channel,
page back with "以前のメッセージを表示". Gamma listens on another port, so
discovery cannot find it; Alpha adds it through the add-peer modal. Beta's
chosen presence reaches Alpha's window within two polls, and the search
filters by name and address. The Enter that ends an input-method composition
never sends.

Each copy has a display of its own: its window then holds the input focus
(only a focused window marks a conversation read) and no window covers
another.
"""
import time

import desktop
from desktop import check, wait_for
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

ALPHA, BETA, GAMMA = "Alpha", "Beta", "Gamma"
# Gamma listens where discovery does not look: only an address and port reach it.
GAMMA_PORT = 24251
POLL_S = 2.0
# Three programs start side by side; on a busy machine their pages take a while.
STARTUP_S = 60
# Seen in Beta's window, as it typed them: leading and trailing spaces, line
# breaks (Shift+Enter), an empty line, and text that must stay text.
TO_BETA = [
    "変換確定",
    "  先頭の空白 <b>太字ではない</b> &amp; &lt;\n二行目",
]
TO_ALPHA = ["<script>x</script> &lt;i&gt;\n\n  三行目  "]
WHILE_STOPPED = "  止まっている相手へ"
NOTES = [f"メモ {n:03d}" for n in range(1, 121)]
PAGE = 50

PEER_ROWS = """
return [...document.querySelectorAll('.peers > .peer')].map((row) => ({
  name: row.querySelector('.peer-copy strong').textContent,
  host: row.querySelector('.peer-address').textContent,
  presence: row.querySelector('.avatar .presence-mark').dataset.presence,
  count: row.querySelector('.count')?.textContent ?? null,
  trusted: row.querySelector('svg.muted') !== null,
  selected: row.classList.contains('selected'),
}));
"""

MESSAGES = """
return [...document.querySelectorAll('.history .message-row')].map((row) => {
  const bubble = row.querySelector('.bubble');
  const status = row.querySelector('.message-meta span');
  return {
    outgoing: row.classList.contains('outgoing'),
    text: bubble.textContent,
    shown: bubble.innerText,
    elements: bubble.children.length,
    status: status ? status.textContent : null,
    warning: status ? status.classList.contains('warning') : false,
    retry: [...row.querySelectorAll('.message-meta button')].some((b) => b.textContent.trim() === '再送'),
  };
});
"""

# Resolves once the page has finished one whole refresh that started after
# the call: the snapshot and the conversation's calls that follow it. Gives
# up on its own, with what it saw, well before the driver's script time-out.
AFTER_REFRESH = """
const done = arguments[arguments.length - 1];
// A script that throws reaches the driver as a rejected promise, which it
// reports only as a result it cannot parse: what threw is told instead.
try {
  const handler = window.webkit.messageHandlers.tovik;
  const post = handler.postMessage;
  const started = performance.now();
  const seen = [];
  let armed = false, pending = 0, finished = false;
  const finish = (ok) => {
    if (finished) return;
    finished = true;
    handler.postMessage = post;
    done({ok, seen});
  };
  const settle = () => setTimeout(() => setTimeout(() => { if (pending === 0) finish(true); }, 0), 0);
  setTimeout(() => finish(false), 15000);
  handler.postMessage = function (text) {
    const cmd = JSON.parse(text).cmd;
    if (cmd === 'snapshot') armed = true;
    const reply = post.call(this, text);
    if (!armed || !['snapshot', 'list_messages', 'mark_read'].includes(cmd)) return reply;
    pending += 1;
    seen.push(`${cmd} sent at ${Math.round(performance.now() - started)} ms`);
    return reply.then((envelope) => {
      pending -= 1;
      seen.push(`${cmd} answered at ${Math.round(performance.now() - started)} ms`);
      settle();
      return envelope;
    });
  };
} catch (error) {
  done({ok: false, seen: [`the refresh could not be watched: ${error}`]});
}
"""

# An input method's composition ends and the key press that confirmed it
# follows, in the same turn (with isComposing false, as WebKit reports it) or
# in a later one with keyCode 229. Every command posted meanwhile is recorded.
COMPOSED_ENTER = """
const [sameTurn, keyCode, done] = arguments;
const field = document.querySelector('.composer textarea');
const handler = window.webkit.messageHandlers.tovik;
const post = handler.postMessage;
const posted = [];
handler.postMessage = function (text) { posted.push(JSON.parse(text).cmd); return post.call(this, text); };
const macrotask = () => new Promise((resolve) => setTimeout(resolve, 0));
(async () => {
  const before = field.value;
  field.dispatchEvent(new CompositionEvent('compositionstart', {bubbles: true, data: ''}));
  field.dispatchEvent(new CompositionEvent('compositionend', {bubbles: true, data: before}));
  if (!sameTurn) { await macrotask(); await macrotask(); }
  const key = new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', keyCode, which: keyCode,
                                            isComposing: false, bubbles: true, cancelable: true});
  if (key.keyCode !== keyCode) Object.defineProperty(key, 'keyCode', {get: () => keyCode});
  field.dispatchEvent(key);
  await macrotask();
  await macrotask();
  handler.postMessage = post;
  done({posted, prevented: key.defaultPrevented, kept: field.value === before, keyCode: key.keyCode,
        isComposing: key.isComposing});
})();
"""

SEND_NOTES = """
const [peerId, texts, done] = arguments;
const handler = window.webkit.messageHandlers.tovik;
(async () => {
  for (const text of texts) {
    const envelope = JSON.parse(await handler.postMessage(JSON.stringify({cmd: 'send_message', args: {peerId, text}})));
    if (!('ok' in envelope)) return done(envelope);
  }
  done(true);
})();
"""


# ---- the page ------------------------------------------------------------------


def peer_rows(session):
    return session.execute_script(PEER_ROWS)


def row_named(session, name):
    return {row["name"]: row for row in peer_rows(session)}.get(name)


def messages(session):
    return session.execute_script(MESSAGES)


def texts(session):
    return [m["text"] for m in messages(session)]


def after_refresh(session):
    outcome = session.execute_async_script(AFTER_REFRESH)
    check(outcome["ok"], f"no whole refresh within 15 s; the page posted: {outcome['seen']}")


def choose(session, name):
    row = session.execute_script(
        "return [...document.querySelectorAll('.peers > .peer')]"
        ".find((row) => row.querySelector('.peer-copy strong').textContent === arguments[0]) ?? null;", name)
    check(row is not None, f"no row for {name}: {peer_rows(session)}")
    row.click()
    wait_for(f"{name}'s conversation", lambda: conversation_name(session) == name)


def conversation_name(session):
    headings = session.find_elements(By.CSS_SELECTOR, "main .conversation-title h1")
    return headings[0].text if headings else None


def field(session):
    return session.find_element(By.CSS_SELECTOR, ".composer textarea")


def type_lines(session, text):
    """Types `text` into the message field as a user does: Shift+Enter for
    each line break."""
    box = field(session)
    lines = text.split("\n")
    box.send_keys(lines[0])
    for line in lines[1:]:
        ActionChains(session).key_down(Keys.SHIFT).send_keys(Keys.ENTER).key_up(Keys.SHIFT).perform()
        if line:
            box.send_keys(line)
    check(box.get_attribute("value") == text, f"typed {box.get_attribute('value')!r}, not {text!r}")
    return box


def send_typed(session, text, by_button=False):
    box = type_lines(session, text)
    if by_button:
        session.find_element(By.CSS_SELECTOR, ".composer button.send").click()
    else:
        box.send_keys(Keys.ENTER)
    wait_for("the field to empty after sending", lambda: field(session).get_attribute("value") == "")


def wait_message(session, text, status=None, timeout=15):
    """The one row that shows `text`, once it has `status` (outgoing rows)."""
    def probe():
        rows = [m for m in messages(session) if m["text"] == text]
        check(len(rows) <= 1, f"{text!r} is shown {len(rows)} times")
        if rows and (status is None or rows[0]["status"] == status):
            return rows[0]
        return None

    row = wait_for(f"{text!r}" + (f" as {status}" if status else ""), probe, timeout)
    check(row["shown"] == text and row["elements"] == 0, f"{text!r} is drawn as {row['shown']!r} ({row})")
    return row


def set_search(session, text):
    box = session.find_element(By.CSS_SELECTOR, "input[aria-label='端末を絞り込み']")
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.BACKSPACE)
    if text:
        box.send_keys(text)
    wait_for(f"the search field to read {text!r}", lambda: box.get_attribute("value") == text)


def listed(session):
    return [row["name"] for row in peer_rows(session)]


def button(session, label, scope="//"):
    return session.find_element(By.XPATH, f"{scope}button[normalize-space()='{label}']")


# ---- the copies ------------------------------------------------------------------


def own_display(context, copy):
    """A display of the copy's own instead of the one that the copies share,
    closed with the rest of the run."""
    display = desktop.Display()
    copy.display = display
    close = context.close

    def close_with_display():
        close()
        display.close()

    context.close = close_with_display


def start_copies(context):
    alpha = context.lan_copy("alpha", "198.51.100.1/24")
    beta = context.lan_copy("beta", "198.51.100.2/24")
    gamma = context.lan_copy("gamma", "198.51.100.3/24")
    for copy, name, port in ((alpha, ALPHA, 24250), (beta, BETA, 24250), (gamma, GAMMA, GAMMA_PORT)):
        if copy is not alpha:
            own_display(context, copy)
        copy.write_settings(displayName=name, port=port)
        copy.start()
    for copy in (alpha, beta):
        context.attach(copy)
        copy.on(lambda s: wait_for("the main view", lambda: s.execute_script("return !!document.querySelector('.app');"), STARTUP_S))
    return alpha, beta, gamma


def restart(context, copy, **variables):
    """Starts a killed copy again, with `variables` added to its environment,
    and attaches a new driver to it."""
    for driver in [d for d in context.drivers if d.app is copy]:
        # Its program is gone: nothing to quit, only the driver to stop.
        driver.session = None
        driver.close()
        context.drivers.remove(driver)
    copy.start(**variables)
    context.attach(copy)
    copy.on(lambda s: wait_for("the main view", lambda: s.execute_script("return !!document.querySelector('.app');"), STARTUP_S))


def listening_on(session, address):
    state = desktop.call(session, "snapshot")
    return state["running"] and any(i["address"] == address and i["listening"] for i in state["interfaces"])


# ---- the checks ------------------------------------------------------------------


def check_found_each_other(alpha, beta):
    for copy, own, other in ((alpha, ALPHA, beta), (beta, BETA, alpha)):
        other_name = ALPHA if own == BETA else BETA

        def trusted(session, other_name=other_name):
            row = row_named(session, other_name)
            return row if row and row["trusted"] else None

        row = copy.on(lambda s: wait_for(f"{other_name} trusted in {own}'s list", lambda: trusted(s), 30))
        check(row["host"] == other.lan_address and row["presence"] == "online" and row["count"] is None,
              f"{own} lists {row}")
        names = copy.on(listed)
        check(names == [own, other_name], f"{own}'s list: own device first, then the other: {names}")
        # The view opens on the own notes.
        check(copy.on(conversation_name) == own, f"{own} opened on {copy.on(conversation_name)!r}")


def check_paging(alpha):
    """120 notes to self, seeded through the command channel, page back 50 at a time."""
    def seed(session):
        own = desktop.call(session, "snapshot")["identity"]["deviceId"]
        check(session.execute_async_script(SEND_NOTES, own, NOTES) is True, "seeding the notes")

    def page_back(session):
        wait_for("the newest page", lambda: texts(session) == NOTES[-PAGE:])
        for loaded in (NOTES[-2 * PAGE:], NOTES):
            button(session, "以前のメッセージを表示").click()
            wait_for(f"{len(loaded)} notes", lambda loaded=loaded: texts(session) == loaded)
        check(not session.find_elements(By.CSS_SELECTOR, ".notice"), "a notice before the history ran out")
        button(session, "以前のメッセージを表示").click()
        wait_for("the end-of-history notice",
                 lambda: [e.text for e in session.find_elements(By.CSS_SELECTOR, ".notice span")]
                 == ["これより前の履歴はありません"])
        check(texts(session) == NOTES, "the history stays whole after the last page")
        check(session.find_elements(By.CSS_SELECTOR, "button.load-older"), "the button stays")
        after_refresh(session)
        check(texts(session) == NOTES, "a refresh keeps the older pages")
        rows = messages(session)
        check(all(m["outgoing"] and m["status"] == "送信済み" and not m["retry"] for m in rows),
              f"notes to self are sent at once: {rows[:2]}")
        session.find_element(By.CSS_SELECTOR, "button[aria-label='通知を閉じる']").click()

    alpha.on(seed)
    alpha.on(page_back)


def check_composition(session):
    """Alpha, in Beta's conversation: the Enter that confirms a conversion sends
    nothing, in either form; a plain Enter then sends."""
    choose(session, BETA)
    type_lines(session, TO_BETA[0])
    for same_turn, key_code, case in ((True, 13, "isComposing false, in the turn of compositionend"),
                                      (False, 229, "keyCode 229, after compositionend")):
        seen = session.execute_async_script(COMPOSED_ENTER, same_turn, key_code)
        check(seen["keyCode"] == key_code and seen["isComposing"] is False, f"{case}: the event {seen}")
        check("send_message" not in seen["posted"], f"{case}: the Enter sent the message ({seen['posted']})")
        check(not seen["prevented"], f"{case}: the confirming Enter lost its default action")
        check(seen["kept"], f"{case}: the draft changed")
    field(session).send_keys(Keys.ENTER)
    wait_for("the field to empty after a plain Enter", lambda: field(session).get_attribute("value") == "")
    wait_message(session, TO_BETA[0], "送信済み")


def check_chat(context, alpha, beta):
    alpha.on(check_composition)
    alpha.on(lambda s: send_typed(s, TO_BETA[1], by_button=True))
    for text in TO_BETA:
        alpha.on(lambda s, text=text: wait_message(s, text, "送信済み"))

    # Beta still shows its own notes: the row and the title count what came.
    def unread(session, count):
        row = row_named(session, ALPHA)
        return row and row["count"] == str(count) and session.title == f"({count}) {desktop.MAIN_TITLE}"

    beta.on(lambda s: wait_for("Beta's unread count", lambda: unread(s, len(TO_BETA))))
    beta.on(after_refresh)
    check(beta.on(lambda s: unread(s, len(TO_BETA))), "the count stayed while another conversation was open")
    beta.on(lambda s: context.artefacts.screenshot(s, "unread"))

    beta.on(lambda s: choose(s, ALPHA))
    beta.on(lambda s: wait_for("the count to clear once read",
                               lambda: (lambda r: r["count"] is None and r["trusted"])(row_named(s, ALPHA))
                               and s.title == desktop.MAIN_TITLE))
    shown = beta.on(messages)
    check([(m["text"], m["outgoing"], m["status"]) for m in shown] == [(t, False, None) for t in TO_BETA],
          f"Beta shows {shown}")
    for text in TO_BETA:
        beta.on(lambda s, text=text: wait_message(s, text))

    beta.on(lambda s: send_typed(s, TO_ALPHA[0]))
    beta.on(lambda s: wait_message(s, TO_ALPHA[0], "送信済み"))
    # Alpha has the conversation open and its window focused: read at once.
    row = alpha.on(lambda s: wait_message(s, TO_ALPHA[0]))
    check(not row["outgoing"] and row["status"] is None, f"Alpha shows {row}")
    alpha.on(lambda s: wait_for("Alpha's title without a count", lambda: s.title == desktop.MAIN_TITLE
                                and row_named(s, BETA)["count"] is None))
    check(alpha.on(texts) == TO_BETA + TO_ALPHA, f"Alpha's conversation: {alpha.on(texts)}")


def check_presence(alpha, beta):
    """Beta turns busy; Alpha's row and conversation header show it within two polls."""
    def pick(session):
        Select(session.find_element(By.CSS_SELECTOR, "select.presence-select")).select_by_value("busy")
        return time.monotonic()

    chosen = beta.on(pick)

    def shown(session):
        header = session.find_element(By.CSS_SELECTOR, ".conversation-title p")
        mark = header.find_element(By.CSS_SELECTOR, ".presence-mark").get_attribute("data-presence")
        return row_named(session, BETA)["presence"] == "busy" and mark == "busy" and "取り込み中" in header.text

    alpha.on(lambda s: wait_for("Beta busy in Alpha's window", lambda: shown(s), timeout=2 * POLL_S + 1.0))
    print(f"presence shown on the other copy after {time.monotonic() - chosen:.2f} s")
    own = beta.on(lambda s: wait_for("Beta's own dot", lambda: s.find_element(
        By.CSS_SELECTOR, ".self .dot").get_attribute("data-presence") == "busy"
        and s.find_element(By.CSS_SELECTOR, "select.presence-select").get_attribute("value") == "busy"))
    check(own, "Beta's own status shows busy")


def check_search(session):
    cases = [
        ("BETA", [BETA]),              # names without regard to case
        ("198.51.100.2", [BETA]),       # addresses
        ("198.51.100.", [ALPHA, BETA]),  # the start of an address finds every peer there
        ("alpha 198", [ALPHA]),         # the name, a space and the host are one text
        ("zzz", []),
        ("", [ALPHA, BETA]),
    ]
    for text, names in cases:
        set_search(session, text)
        wait_for(f"{names} for {text!r}", lambda names=names: listed(session) == names, timeout=5)
        empty = session.find_elements(By.CSS_SELECTOR, ".peers .empty-side")
        check(bool(empty) == (not names), f"the empty list for {text!r}: {[e.text for e in empty]}")
        if empty:
            words = empty[0].find_element(By.TAG_NAME, "p").get_attribute("textContent")
            check(words == "端末がまだありません", f"the empty list reads {words!r}")
    check(conversation_name(session) == BETA, "the search changes no conversation")


def check_retry(context, alpha, beta):
    """A message to a killed copy stays unconfirmed; "再送" delivers it once the copy is back."""
    beta.kill()
    alpha.on(lambda s: send_typed(s, WHILE_STOPPED))
    row = alpha.on(lambda s: wait_message(s, WHILE_STOPPED, "結果未確認"))
    check(row["warning"] and row["retry"], f"an unconfirmed message warns and offers a retry: {row}")
    alpha.on(lambda s: context.artefacts.screenshot(s, "conversation-unconfirmed"))

    restart(context, beta)
    beta.on(lambda s: wait_for("Beta listening again", lambda: listening_on(s, beta.lan_address), 15))

    def retry(session):
        for row in session.find_elements(By.CSS_SELECTOR, ".history .message-row"):
            if row.find_element(By.CSS_SELECTOR, ".bubble").text.strip() == WHILE_STOPPED.strip():
                button(row, "再送", ".//").click()
                return
        raise desktop.Failure("no row to retry")

    alpha.on(retry)
    row = alpha.on(lambda s: wait_message(s, WHILE_STOPPED, "送信済み"))
    check(not row["warning"] and not row["retry"], f"a delivered message: {row}")
    beta.on(lambda s: wait_for("the retried message counted", lambda: (row_named(s, ALPHA) or {}).get("count") == "1"))
    beta.on(lambda s: choose(s, ALPHA))
    beta.on(lambda s: wait_message(s, WHILE_STOPPED))
    check(beta.on(texts) == TO_BETA + TO_ALPHA + [WHILE_STOPPED], f"Beta's conversation: {beta.on(texts)}")
    alpha.on(lambda s: context.artefacts.screenshot(s, "conversation"))


def check_add_peer(context, alpha, gamma):
    def open_modal(session):
        check(listed(session) == [ALPHA, BETA], f"discovery found more than it can: {listed(session)}")
        session.find_element(By.CSS_SELECTOR, "button[aria-label='IPで端末を追加']").click()
        modal = session.find_element(By.CSS_SELECTOR, ".modal-backdrop .modal[role=dialog]")
        check(modal.get_attribute("aria-modal") == "true" and modal.get_attribute("aria-labelledby") == "add-peer-title",
              "the modal's dialog attributes")
        check(session.find_element(By.ID, "add-peer-title").text == "IPで端末を追加", "the modal's heading")
        host, port = modal.find_elements(By.CSS_SELECTOR, ".endpoint input")
        check(port.get_attribute("value") == "24250", f"the port starts at the own one: {port.get_attribute('value')}")
        connect = button(modal, "接続する", ".//")
        check(not connect.is_enabled(), "connect is enabled without an address")
        host.send_keys("   ")
        check(not connect.is_enabled(), "connect is enabled for a blank address")
        host.send_keys(Keys.CONTROL, "a")
        host.send_keys(gamma.lan_address)
        port.send_keys(Keys.CONTROL, "a")
        port.send_keys(str(GAMMA_PORT))
        check(port.get_attribute("value") == str(GAMMA_PORT), f"port field {port.get_attribute('value')!r}")
        wait_for("connect to be enabled", connect.is_enabled)
        context.artefacts.screenshot(session, "add-peer-modal")
        connect.click()
        wait_for("the modal to close", lambda: not session.find_elements(By.CSS_SELECTOR, ".modal-backdrop"), 20)
        wait_for("Gamma's conversation", lambda: conversation_name(session) == GAMMA)
        row = wait_for("Gamma trusted", lambda: (lambda r: r if r and r["trusted"] else None)(row_named(session, GAMMA)))
        check(row["selected"] and row["host"] == gamma.lan_address, f"Gamma's row {row}")
        check(listed(session) == [ALPHA, BETA, GAMMA], f"Alpha's list {listed(session)}")
        start = session.find_element(By.CSS_SELECTOR, ".history .conversation-start h2").text
        check(start == "Gamma との会話", f"an empty conversation reads {start!r}")
        header = session.find_element(By.CSS_SELECTOR, ".conversation-title p").text
        check(header.endswith(f"{gamma.lan_address}:{GAMMA_PORT}"), f"Gamma's header {header!r}")
        set_search(session, "zzz")
        context.artefacts.screenshot(session, "empty-state")
        set_search(session, "")
        send_typed(session, "はじめまして")
        wait_message(session, "はじめまして", "送信済み")

    alpha.on(open_modal)
    context.attach(gamma)
    row = gamma.on(lambda s: wait_for("Alpha in Gamma's list", lambda: (lambda r: r if r and r["count"] == "1" else None)(
        row_named(s, ALPHA))))
    check(row["host"] == alpha.lan_address, f"Gamma lists {row}")
    gamma.on(lambda s: choose(s, ALPHA))
    gamma.on(lambda s: wait_message(s, "はじめまして"))


def test(context):
    started = time.monotonic()
    alpha, beta, gamma = start_copies(context)
    check_found_each_other(alpha, beta)
    check_paging(alpha)
    check_chat(context, alpha, beta)
    check_presence(alpha, beta)
    alpha.on(check_search)
    check_retry(context, alpha, beta)
    check_add_peer(context, alpha, gamma)
    print(f"chat checks took {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    desktop.run(test)
