"""File transfers between two copies in two namespaces, through their real
windows.

Alpha attaches two files with the file picker (answered through the test
build's channel) and a third by dropping it on the window, and offers the
three; Beta receives them into a folder picked the same way. Both cards end
"完了", Beta's lists where each file was saved, and the saved files hold the
sources' bytes. With Alpha's link slowed down, two streams run side by side
and each side cancels one while its bytes are still flowing: all four cards
end "中止", neither file is published in Beta's folder. The real GTK
choosers (files on Alpha, a folder on Beta) open, are canceled as a user
would, and nothing is attached, offered or accepted. Three files of which
one has a name the receiver refuses are not offered at all: the alert names
that file, the three stay attached, and neither side gets a card. Beta rejects an offer,
and Alpha's card reports it. "完了済みを整理" clears the finished cards and
keeps the pending one; "削除" removes the last.

Each copy has a display of its own, so no chooser or window covers another.
"""
import decimal
import filecmp
import json
import os
import pathlib
import socket
import subprocess
import tempfile
import time

import desktop
from desktop import check, wait_for
from selenium.webdriver.common.by import By

ALPHA, BETA = "アルファ", "ベータ"
PICKED = ["報告書 2024.txt", "写真.bin"]
DROPPED = "メモ #1.md"
# Streams that the slowed link keeps going for tens of seconds: long past
# the few seconds in which both sides see them move and a cancel lands.
CANCELED_BY_SENDER = "中止-送信側.bin"
CANCELED_BY_RECEIVER = "中止-受信側.bin"
STREAM_BYTES = 64 * 1024 * 1024
SLOW_RATE = "24mbit"
REJECTED = "却下.txt"
REFUSED_NAME = "本当?.txt"
REFUSED_TEXT = "「本当?.txt」: 安全に保存できないファイル名です"

REMOVE_TITLE = "転送履歴を削除（保存済みファイルは残ります）"
DECLINED = "相手が拒否・中止したか、期限が切れました"
# What the page asks for by itself while nobody does anything.
POLLS = {"snapshot", "list_messages", "mark_read", "speed_snapshot"}

TEST_CHANNEL = """
const [message, done] = arguments;
window.webkit.messageHandlers.tovikTest.postMessage(message).then(done, (e) => done({threw: String(e)}));
"""

CARDS = """
return [...document.querySelectorAll('section.transfer-tray[aria-label="ファイル転送一覧"] > article.transfer-card')]
  .map((card) => {
    const info = card.querySelector('.file-info');
    const bar = info.querySelector('progress');
    return {
      names: info.querySelector('strong').textContent,
      summary: info.querySelector(':scope > span').textContent,
      progress: bar ? {value: bar.value, max: bar.max, text: bar.nextElementSibling.textContent} : null,
      warning: info.querySelector('small.warning')?.textContent ?? null,
      saved: [...info.querySelectorAll('small.saved-path')].map((s) => s.textContent),
      buttons: [...card.querySelectorAll('.file-actions button')].map((b) => ({
        label: b.textContent.trim(), disabled: b.disabled, title: b.getAttribute('title'),
        primary: b.classList.contains('primary'),
      })),
    };
  });
"""

# The tray holds a few cards in view; the moving ones go to its top.
SCROLL_TO_MOVING = """
const moving = [...document.querySelectorAll('section.transfer-tray > article.transfer-card')]
  .find((card) => card.querySelector('progress'));
if (moving) moving.scrollIntoView({block: 'start'});
"""

ATTACHMENTS = """
const box = document.querySelector('.composer-area .attachments');
if (!box) return null;
const send = [...box.querySelectorAll(':scope > button.primary')].find((b) => b.textContent.trim() === 'ファイルを送信');
return {
  count: box.firstElementChild.querySelector('span').textContent,
  names: [...box.querySelectorAll(':scope > small')].map((s) => s.textContent),
  send: send ? {disabled: send.disabled, title: send.getAttribute('title')} : null,
};
"""

# Records every message the page posts on its channel until `POSTED` is
# read. The handler is held from the window: a script wrapper that nothing
# holds may be collected, and with it the replaced method.
RECORD_POSTS = """
const handler = window.webkit.messageHandlers.tovik;
window.__tlmHandler = handler;
window.__tlmPost = window.__tlmPost || handler.postMessage;
window.__tlmPosted = [];
handler.postMessage = function (text) {
  const message = JSON.parse(text);
  window.__tlmPosted.push(message.cmd ?? message.op);
  return window.__tlmPost.call(this, text);
};
"""
POSTED = """
const handler = window.webkit.messageHandlers.tovik;
if (window.__tlmPost) handler.postMessage = window.__tlmPost;
delete window.__tlmHandler;
return window.__tlmPosted;
"""


# ---- the page ------------------------------------------------------------------


def test_call(session, request):
    return session.execute_async_script(TEST_CHANNEL, json.dumps(request))


def text(element):
    # The element's own text, whether or not the driver counts it as shown.
    return element.get_property("textContent")


def screenshot(context, session, name):
    desktop.drawn(session)
    return context.artefacts.screenshot(session, name)


def main_view(session):
    return wait_for("the main view", lambda: session.execute_script("return !!document.querySelector('.app');"))


def conversation_name(session):
    headings = session.find_elements(By.CSS_SELECTOR, "main .conversation-title h1")
    return text(headings[0]) if headings else None


def peer_row(session, name):
    for row in session.find_elements(By.CSS_SELECTOR, ".peers > button.peer"):
        if text(row.find_element(By.CSS_SELECTOR, ".peer-copy strong")) == name:
            return row
    return None


def choose(session, name):
    # The list shows a peer from the page's next snapshot on, up to one poll later.
    wait_for(f"{name}'s row", lambda: peer_row(session, name)).click()
    wait_for(f"{name}'s conversation", lambda: conversation_name(session) == name)


def button(scope, label, xpath_scope=".//"):
    return scope.find_element(By.XPATH, f"{xpath_scope}button[normalize-space()='{label}']")


def click_when_enabled(session, what, find):
    """Clicks the control that `find` gives once it is enabled: a command
    that runs holds every wrapped control back until it is done."""
    control = wait_for(f"{what} to be enabled", lambda: (lambda c: c if c.is_enabled() else None)(find()))
    control.click()


def cards(session):
    return session.execute_script(CARDS)


def card(session, names):
    found = [c for c in cards(session) if c["names"] == names]
    check(len(found) <= 1, f"{names!r} has {len(found)} cards")
    return found[0] if found else None


def wait_card(session, names, what, predicate, timeout=20.0):
    seen = {}

    def probe():
        seen["card"] = card(session, names)
        return seen["card"] if seen["card"] and predicate(seen["card"]) else None

    try:
        return wait_for(f"the card of {names!r} {what}", probe, timeout)
    except desktop.Failure as failure:
        raise desktop.Failure(f"{failure}; it shows {seen.get('card')}") from None


def wait_status(session, names, label, timeout=20.0):
    return wait_card(session, names, f"to read {label!r}", lambda c: c["summary"].endswith(f" · {label}"), timeout)


def card_button(session, names, label):
    for article in session.find_elements(By.CSS_SELECTOR, "section.transfer-tray > article.transfer-card"):
        if text(article.find_element(By.CSS_SELECTOR, ".file-info strong")) == names:
            return button(article, label)
    raise desktop.Failure(f"no card of {names!r}")


def click_card(session, names, label):
    click_when_enabled(session, f"{label!r} on {names!r}", lambda: card_button(session, names, label))


def attachments(session):
    return session.execute_script(ATTACHMENTS)


def snapshot_transfer(session, names):
    for entry in desktop.call(session, "snapshot")["transfers"]:
        if "、".join(f["name"] for f in entry["files"]) == names:
            return entry
    return None


def transfer_count(session):
    badges = session.find_elements(By.CSS_SELECTOR, ".self .transfer-shortcut .transfer-count")
    return text(badges[0]) if badges else None


def open_transfers_page(session):
    session.find_element(By.CSS_SELECTOR, "button.transfer-shortcut[aria-label='ファイル転送']").click()
    wait_for("the transfers page", lambda: session.find_elements(
        By.XPATH, "//main/header[contains(@class,'topbar')]//h1[normalize-space()='ファイル転送']"))
    shortcut = session.find_element(By.CSS_SELECTOR, "button.transfer-shortcut")
    check(shortcut.get_attribute("aria-pressed") == "true" and "chosen" in shortcut.get_attribute("class")
          and shortcut.get_attribute("title") == "ファイル転送を閉じる", "the transfers button shows the page is open")


def empty_transfers_page(session):
    texts = [text(e) for e in session.find_elements(By.CSS_SELECTOR, ".transfer-page .empty-content :is(h2, p)")]
    return texts == ["転送履歴はありません", "チャットでファイルを添付すると、ここに表示されます。"] and not \
        session.find_elements(By.CSS_SELECTOR, "section.transfer-tray")


# ---- sizes, as the cards write them ---------------------------------------------------


def one_decimal(value, places=1):
    """Fixed-point as the page writes it: the nearest value, a tie upwards."""
    step = decimal.Decimal(1).scaleb(-places)
    return str(decimal.Decimal(value).quantize(step, rounding=decimal.ROUND_HALF_UP))


def size_text(n):
    if n < 1024:
        return f"{n} B"
    if n < 1024 ** 2:
        return f"{one_decimal(n / 1024)} KB"
    if n < 1024 ** 3:
        return f"{one_decimal(n / 1024 ** 2)} MB"
    return f"{one_decimal(n / 1024 ** 3, 2)} GB"


# ---- the copies and their files ---------------------------------------------------------


def start_pair(context, names=(ALPHA, BETA)):
    copies = [context.lan_copy(f"copy{i}", f"198.51.100.{i + 1}/24") for i in range(len(names))]
    for copy, name in zip(copies, names):
        copy.display = context.extra_display()
        copy.name = name
        copy.write_settings(displayName=name, port=24250)
        copy.start()
    for copy in copies:
        context.attach(copy)
        copy.on(main_view)
    for copy in copies:
        for other in copies:
            if other is not copy:
                copy.on(lambda s, other=other: wait_for(
                    f"{other.name} trusted in {copy.name}'s window", lambda: any(
                        p["host"] == other.lan_address and p["trusted"] for p in desktop.call(s, "snapshot")["peers"]),
                    timeout=45))
    return copies


def host_of(context, copy):
    return next(h for h in context.bed.hosts if h.ns == copy.netns)


def slow_link(context, copy, on):
    """Paces what `copy` sends on its LAN interface, or lifts that again."""
    host = host_of(context, copy)
    command = ["ip", "netns", "exec", host.ns, "tc", "qdisc"]
    if on:
        command += ["replace", "dev", host.interface, "root", "tbf", "rate", SLOW_RATE, "burst", "32kbit",
                    "latency", "400ms"]
    else:
        command += ["del", "dev", host.interface, "root"]
    subprocess.run(command, check=True, capture_output=True)


def make_files(root):
    folder = os.path.join(root, "送る ファイル")
    os.makedirs(folder)
    paths = {}
    contents = {
        PICKED[0]: "四半期の報告\n".encode() * 300,
        PICKED[1]: os.urandom(1536 * 1024 + 7),
        DROPPED: b"# memo\n" + os.urandom(4096),
        REJECTED: "受け取られない\n".encode(),
        REFUSED_NAME: "保存できない名前\n".encode(),
    }
    for name, data in contents.items():
        paths[name] = os.path.join(folder, name)
        with open(paths[name], "wb") as f:
            f.write(data)
    for name in (CANCELED_BY_SENDER, CANCELED_BY_RECEIVER):
        paths[name] = os.path.join(folder, name)
        with open(paths[name], "wb") as f:
            f.truncate(STREAM_BYTES)
    return paths


# ---- the checks ------------------------------------------------------------------


def attach_by_picker(session, paths):
    check(test_call(session, {"choose": paths}) is True, "script the next chooser")
    click_when_enabled(session, "the attach button", lambda: session.find_element(By.CSS_SELECTOR, "button.attach"))


def attach_by_drop(session, path):
    check(test_call(session, {"drop": [pathlib.Path(path).as_uri()]}) is True, "drop a file")


def offer_attached(session, count):
    """Offers the attachments once there are `count` of them and no command
    holds the button back; what the box showed then."""
    box = wait_for(f"{count} attachments to be ready to send", lambda: (
        lambda b: b if b and b["count"] == f"{count}件のファイル" and not b["send"]["disabled"] else None)(
        attachments(session)))
    button(session, "ファイルを送信", "//div[@class='attachments']/").click()
    wait_for("the attachments to go once offered", lambda: attachments(session) is None)
    return box


def check_real_file_chooser(session):
    """The attach button opens the real chooser; canceled, it attaches and offers nothing."""
    before = len(desktop.call(session, "snapshot")["transfers"])
    session.execute_script(RECORD_POSTS)
    session.find_element(By.CSS_SELECTOR, "button.attach").click()
    state = wait_for("the file chooser to open", lambda: (lambda s: s if s["open"] else None)(
        test_call(session, {"chooser": "state"})))
    check(state["title"] == "ファイルを選択", f"the file chooser: {state}")
    check(not session.find_element(By.CSS_SELECTOR, "button.attach").is_enabled(),
          "the attach button is held back while its chooser is open")
    check(test_call(session, {"chooser": "cancel"}) is True, "cancel the chooser")
    wait_for("the attach button back", lambda: session.find_element(By.CSS_SELECTOR, "button.attach").is_enabled())
    posted = session.execute_script(POSTED)
    check(posted.count("dialog:open") == 1 and set(posted) - {"dialog:open"} <= POLLS,
          f"a canceled chooser called a command: {posted}")
    check(attachments(session) is None, f"a canceled chooser attached {attachments(session)}")
    check(len(desktop.call(session, "snapshot")["transfers"]) == before, "a canceled chooser made an offer")
    check(test_call(session, {"chooser": "state"})["open"] is False, "the chooser closed")


def alert_text(session):
    shown = session.find_elements(By.CSS_SELECTOR, ".alert > span")
    return text(shown[0]) if shown else None


def check_refused_name(context, alpha, beta, files):
    """A name the receiver would refuse refuses the whole offer, and the box
    keeps the three files, so the user sees which one to leave out."""
    attached = [PICKED[0], REFUSED_NAME, PICKED[1]]

    def offer_three(session):
        attach_by_picker(session, [files[n] for n in attached])
        wait_for("three attachments to be ready to send", lambda: (
            lambda b: b if b and b["count"] == "3件のファイル" and not b["send"]["disabled"] else None)(
            attachments(session)))
        button(session, "ファイルを送信", "//div[@class='attachments']/").click()
        wait_for("the refusal in the alert bar", lambda: alert_text(session) == REFUSED_TEXT)
        box = wait_for("the attachments to take clicks again", lambda: (
            lambda b: b if b and not b["send"]["disabled"] else None)(attachments(session)))
        check(box["count"] == "3件のファイル" and box["names"] == attached, f"attachments after the refusal: {box}")
        check(cards(session) == [] and desktop.call(session, "snapshot")["transfers"] == [],
              f"a refused offer left a card: {cards(session)}")
        screenshot(context, session, "refused-name")
        button(session, "取り消す", "//div[@class='attachments']//").click()
        wait_for("the attachments to go", lambda: attachments(session) is None)

    alpha.on(offer_three)
    check(beta.on(lambda s: desktop.call(s, "snapshot")["transfers"]) == [], "a refused offer reached Beta")


def check_offer_and_receive(context, alpha, beta, files, inbox):
    names = "、".join(PICKED + [DROPPED])
    total = size_text(sum(os.path.getsize(files[n]) for n in PICKED + [DROPPED]))

    def attach_three(session):
        attach_by_picker(session, [files[n] for n in PICKED])
        box = wait_for("the picked files", lambda: attachments(session))
        check(box["count"] == "2件のファイル" and box["names"] == PICKED, f"picked: {box}")
        attach_by_drop(session, files[DROPPED])
        box = offer_attached(session, 3)
        check(box["names"] == PICKED + [DROPPED] and box["send"] == {"disabled": False, "title": None},
              f"attachments before the offer: {box}")
        shown = wait_status(session, names, "受信承認待ち")
        check(shown["summary"] == f"送信 · {total} · 受信承認待ち" and [b["label"] for b in shown["buttons"]] == ["中止"],
              f"Alpha's offered card: {shown}")
        check(transfer_count(session) == "1", f"the transfers button counts {transfer_count(session)!r}")

    alpha.on(attach_three)

    def receive(session):
        choose(session, ALPHA)
        offered = wait_status(session, names, "受信承認待ち")
        check(offered["summary"] == f"受信 · {total} · 受信承認待ち", f"Beta's offered card: {offered}")
        check(offered["buttons"] == [
            {"label": "受信", "disabled": False, "title": None, "primary": True},
            {"label": "拒否", "disabled": False, "title": None, "primary": False}], f"Beta's buttons: {offered}")
        check(test_call(session, {"choose": [inbox]}) is True, "script the folder chooser")
        click_card(session, names, "受信")
        return wait_status(session, names, "完了", timeout=30)

    done = beta.on(receive)
    beta.on(lambda s: screenshot(context, s, "transfer-card-received"))
    saved = [os.path.join(inbox, n) for n in PICKED + [DROPPED]]
    check(done["saved"] == [f"保存先: {p}" for p in saved], f"Beta's saved paths: {done['saved']}")
    check(done["summary"] == f"受信 · {total} · 完了" and done["progress"] is None and done["warning"] is None
          and done["buttons"] == [{"label": "削除", "disabled": False, "title": REMOVE_TITLE, "primary": False}],
          f"Beta's completed card: {done}")
    for name, path in zip(PICKED + [DROPPED], saved):
        check(filecmp.cmp(files[name], path, shallow=False), f"{path} differs from {files[name]}")

    sent = alpha.on(lambda s: wait_status(s, names, "完了", timeout=30))
    # The sender learns where the files went only as "delivered": it never sees the peer's paths.
    check(sent["summary"] == f"送信 · {total} · 完了" and sent["saved"] == [] and sent["warning"] is None
          and [b["label"] for b in sent["buttons"]] == ["削除"], f"Alpha's completed card: {sent}")
    check(alpha.on(transfer_count) is None, "a finished transfer is still counted")


def check_cancels_mid_stream(context, alpha, beta, files, inbox):
    slow_link(context, alpha, True)
    try:
        def offer_both(session):
            attach_by_picker(session, [files[CANCELED_BY_SENDER]])
            offer_attached(session, 1)
            attach_by_drop(session, files[CANCELED_BY_RECEIVER])
            offer_attached(session, 1)
            # A new card lands at the top of the tray, above the earlier ones.
            shown = wait_for("both new cards", lambda: (lambda names: names if all(
                n in names for n in (CANCELED_BY_SENDER, CANCELED_BY_RECEIVER)) else None)(
                [c["names"] for c in cards(session)]))
            check(shown[:2] == [CANCELED_BY_RECEIVER, CANCELED_BY_SENDER], f"the tray's order, newest first: {shown}")

        alpha.on(offer_both)

        def accept_both(session):
            for names in (CANCELED_BY_SENDER, CANCELED_BY_RECEIVER):
                wait_status(session, names, "受信承認待ち")
                check(test_call(session, {"choose": [inbox]}) is True, "script the folder chooser")
                click_card(session, names, "受信")
                wait_card(session, names, "to leave the offer", lambda c: not c["summary"].endswith("受信承認待ち"))

        beta.on(accept_both)

        def streaming(session, names):
            return wait_card(session, names, "to move bytes", lambda c: c["summary"].endswith(" · 転送中")
                             and c["progress"] and 0 < c["progress"]["value"] < c["progress"]["max"], timeout=30)

        for copy in (alpha, beta):
            for names in (CANCELED_BY_SENDER, CANCELED_BY_RECEIVER):
                moving = copy.on(lambda s, names=names: streaming(s, names))
                check(moving["progress"]["max"] == STREAM_BYTES
                      and moving["progress"]["text"].endswith(f" / {size_text(STREAM_BYTES)}")
                      and [b["label"] for b in moving["buttons"]] == ["中止"], f"{copy.name}'s moving card: {moving}")
        check(alpha.on(transfer_count) == "2", f"Alpha counts {alpha.on(transfer_count)!r} running transfers")
        for copy, tag in ((alpha, "alpha"), (beta, "beta")):
            copy.on(lambda s: s.execute_script(SCROLL_TO_MOVING))
            copy.on(lambda s, tag=tag: screenshot(context, s, f"transfer-cards-streaming-{tag}"))

        alpha.on(lambda s: click_card(s, CANCELED_BY_SENDER, "中止"))
        beta.on(lambda s: click_card(s, CANCELED_BY_RECEIVER, "中止"))
        # The side that canceled shows "中止". The other side ends as soon as
        # the stream breaks, often before the cancel notice arrives, and a
        # notice leaves an entry that has already ended as it is: so it ends
        # in whichever final state its own end of the stream recorded.
        order = ((alpha, CANCELED_BY_SENDER, True), (beta, CANCELED_BY_RECEIVER, True),
                 (beta, CANCELED_BY_SENDER, False), (alpha, CANCELED_BY_RECEIVER, False))
        for copy, names, canceled_here in order:
            final = ("中止",) if canceled_here else ("中止", "失敗", "結果未確認")
            ended = copy.on(lambda s, names=names, final=final: wait_card(
                s, names, f"to end as one of {final}", lambda c: c["summary"].rsplit(" · ", 1)[-1] in final))
            check(ended["progress"] is None and [b["label"] for b in ended["buttons"]] == ["削除"],
                  f"{copy.name}'s ended card: {ended}")
            entry = copy.on(lambda s, names=names: snapshot_transfer(s, names))
            check((entry["status"] == "canceled" or not canceled_here) and int(entry["bytes"]) < int(entry["total"]),
                  f"{copy.name} after the cancel: {entry}")
            print(f"{copy.name}: {names} ended {entry['status']} at {entry['bytes']} of {entry['total']} bytes,"
                  f" shown error {ended['warning']!r}")
            if copy is beta:
                check(not os.path.exists(os.path.join(inbox, names)), f"a canceled {names} was published in {inbox}")
    finally:
        slow_link(context, alpha, False)


def check_real_folder_chooser_and_clear(context, alpha, beta, files):
    """An offer waits while Beta cancels the real folder chooser; Alpha clears its
    finished transfers around it; Beta rejects it and Alpha's card says so."""
    size = size_text(os.path.getsize(files[REJECTED]))

    def offer(session):
        attach_by_picker(session, [files[REJECTED]])
        offer_attached(session, 1)
        wait_status(session, REJECTED, "受信承認待ち")

    alpha.on(offer)

    def cancel_folder_chooser(session):
        wait_status(session, REJECTED, "受信承認待ち")
        session.execute_script(RECORD_POSTS)
        click_card(session, REJECTED, "受信")
        state = wait_for("the folder chooser to open", lambda: (lambda s: s if s["open"] else None)(
            test_call(session, {"chooser": "state"})))
        check(state["title"] == "フォルダを選択", f"the folder chooser: {state}")
        check(test_call(session, {"chooser": "cancel"}) is True, "cancel the folder chooser")
        waiting = wait_card(session, REJECTED, "to take clicks again", lambda c: not c["buttons"][0]["disabled"])
        posted = session.execute_script(POSTED)
        check(posted.count("dialog:open") == 1 and set(posted) - {"dialog:open"} <= POLLS,
              f"a canceled folder chooser called a command: {posted}")
        check(waiting["summary"] == f"受信 · {size} · 受信承認待ち"
              and [b["label"] for b in waiting["buttons"]] == ["受信", "拒否"], f"the offer after the chooser: {waiting}")

    beta.on(cancel_folder_chooser)

    def clear_around_pending(session):
        open_transfers_page(session)
        every = wait_for("all four transfers on the page", lambda: (lambda c: c if len(c) == 4 else None)(
            cards(session)))
        check(session.find_element(By.CSS_SELECTOR, "section.transfer-tray").get_attribute("class").split()
              == ["transfer-tray", "full"], "the page's tray fills the main area")
        print("Alpha's transfers page:", [(c["names"], c["summary"], c["warning"]) for c in every])
        check(transfer_count(session) == "1", f"the pending offer counts {transfer_count(session)!r}")
        screenshot(context, session, "transfers-page")
        click_when_enabled(session, "完了済みを整理", lambda: button(session, "完了済みを整理", "//header/"))
        left = wait_for("the finished cards to go", lambda: (lambda c: c if len(c) == 1 else None)(cards(session)))
        check(left[0]["names"] == REJECTED and left[0]["summary"].endswith("受信承認待ち"),
              f"clearing kept {left}")
        check(not snapshot_transfer(session, PICKED[0]), "a cleared transfer is still in the snapshot")

    alpha.on(clear_around_pending)

    def reject(session):
        click_card(session, REJECTED, "拒否")
        return wait_status(session, REJECTED, "拒否")

    rejected = beta.on(reject)
    check(rejected["summary"] == f"受信 · {size} · 拒否" and [b["label"] for b in rejected["buttons"]] == ["削除"],
          f"Beta's rejected card: {rejected}")
    declined = alpha.on(lambda s: wait_status(s, REJECTED, "失敗", timeout=15))
    check(declined["warning"] == DECLINED and [b["label"] for b in declined["buttons"]] == ["削除"],
          f"Alpha's card of the rejected offer: {declined}")

    def clear_all(session):
        open_transfers_page(session)
        wait_for("Beta's four transfers", lambda: len(cards(session)) == 4)
        click_when_enabled(session, "完了済みを整理", lambda: button(session, "完了済みを整理", "//header/"))
        wait_for("the empty transfers page", lambda: empty_transfers_page(session))

    beta.on(clear_all)

    def remove_last(session):
        click_card(session, REJECTED, "削除")
        wait_for("the empty transfers page", lambda: empty_transfers_page(session))
        check(desktop.call(session, "snapshot")["transfers"] == [], "a removed transfer is still in the snapshot")

    alpha.on(remove_last)


def test(context):
    started = time.monotonic()
    alpha, beta = start_pair(context)
    print(f"two copies paired after {time.monotonic() - started:.1f} s")
    files = make_files(context.root)
    inbox = os.path.join(beta.home, "受信 フォルダ")
    os.makedirs(inbox)

    alpha.on(lambda s: choose(s, BETA))
    alpha.on(check_real_file_chooser)
    check_refused_name(context, alpha, beta, files)
    check_offer_and_receive(context, alpha, beta, files, inbox)
    print(f"offered and received after {time.monotonic() - started:.1f} s")
    check_cancels_mid_stream(context, alpha, beta, files, inbox)
    print(f"both cancels after {time.monotonic() - started:.1f} s")
    check_real_folder_chooser_and_clear(context, alpha, beta, files)
    print(f"transfer checks took {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    desktop.run(test)
