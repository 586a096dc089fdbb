"""The link speed check between two copies, through their real windows.

Alpha opens the dialog from its conversation with Beta and requests a
check; Beta's window opens the dialog by itself and Beta starts it there.
Both dialogs show figures that change while the check runs, end "測定完了"
with both directions measured, agree with each other crosswise, and copy
their result as the text that the dialog promises, read back from each
copy's X clipboard. Meanwhile Beta holds an offer from Gamma whose "受信"
stays disabled, with its reason as title, for as long as the check is
offered or running, and Alpha's "ファイルを送信" likewise; both are usable
again once the check is over. A dialog closed with Escape does not come back
for the same check.

Each copy has a display of its own: its window holds the input focus, and
the clipboard read back is that copy's alone.
"""
import os
import re
import subprocess
import time

import desktop
import transfers_e2e as transfers
from desktop import check, wait_for
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ALPHA, BETA, GAMMA = "アルファ", "ベータ", "ガンマ"
FROM_GAMMA = "ガンマから.txt"
WHILE_CHECKING = "測定中に添付.txt"
TOWARD_PEER, FROM_PEER = "この端末 → 相手", "相手 → この端末"
HELP = [
    "双方向を順に5秒ずつ測定します（所要約15〜20秒）。測定中はネットワークに負荷がかかり、"
    "高速なLANでは合計数GBの通信が発生する場合があります。",
    "データは保存しません。ファイル転送速度はディスク性能などにより異なります。現在の速度は約250ミリ秒ごとに更新します。",
]
PARTIAL_NOTE = "完了した方向の結果は残ります。測定途中の数値は参考値です。"
RECEIVE_BLOCKED = "速度チェックが終了してから受信できます"
SEND_BLOCKED = "速度チェックが終了してから送信できます"
# Two 5 s directions with their warm-ups, the latency echoes and the polls
# on both sides, on a loaded machine.
CHECK_S = 60
PROGRESS = re.compile(r"^(応答時間を測定しています|(この端末 → 相手|相手 → この端末)：(準備通信中（1秒）|測定中（5秒）))$")

DIALOG = """
const d = document.querySelector('dialog.speed-dialog');
if (!d) return null;
const text = (e) => (e ? e.textContent : null);
const body = d.querySelector('.speed-body');
const status = body.querySelector(':scope > .speed-status');
const next = status ? status.nextElementSibling : null;
return {
  open: d.open,
  labelledBy: d.getAttribute('aria-labelledby'),
  title: text(d.querySelector('.speed-heading h2#speed-title')),
  close: d.querySelector('.speed-heading > button')?.getAttribute('aria-label') ?? null,
  peer: text(body.querySelector(':scope > .speed-peer')),
  peerAddress: text(body.querySelector(':scope > .speed-peer > span')),
  status: text(status),
  statusRole: status ? status.getAttribute('role') : null,
  progress: next && next.matches('p.speed-help') ? next.textContent : null,
  metrics: [...body.querySelectorAll(':scope > .speed-metrics > section.speed-metric')].map((s) => ({
    label: s.getAttribute('aria-label'),
    title: text(s.querySelector('h3')),
    rate: text(s.querySelector('.speed-rate')),
    lines: [...s.querySelectorAll('p')].map((p) => p.textContent),
  })),
  latency: text(body.querySelector(':scope > .speed-latency')),
  latencyNote: text(body.querySelector(':scope > .speed-latency > span')),
  endpoints: text(body.querySelector(':scope > .speed-endpoints')),
  help: [...body.querySelectorAll(':scope > p.speed-help:not(.speed-endpoints)')].map((p) => p.textContent),
  errors: [...body.querySelectorAll(':scope > .speed-error')].map((p) => p.textContent),
  buttons: [...d.querySelectorAll('.speed-actions > button')].map((b) => ({
    label: b.textContent.trim(), disabled: b.disabled, primary: b.classList.contains('primary'),
  })),
};
"""

# Resolves once the page has asked for the speed view `count` more times and
# taken the last answer. The window holds the handler meanwhile: a script
# wrapper that nothing holds may be collected, and with it the replaced method.
SPEED_POLLS = """
const [count, done] = arguments;
const handler = window.webkit.messageHandlers.tovik;
const post = handler.postMessage;
let seen = 0;
window.__tlmHandler = handler;
handler.postMessage = function (text) {
  const reply = post.call(this, text);
  if (JSON.parse(text).cmd === 'speed_snapshot' && ++seen === count) {
    handler.postMessage = post;
    delete window.__tlmHandler;
    reply.then(() => setTimeout(() => done(true), 0));
  }
  return reply;
};
"""


# ---- the dialog ----------------------------------------------------------------


def dialog(session):
    return session.execute_script(DIALOG)


def wait_dialog(session, what, predicate, timeout=20.0):
    seen = {}

    def probe():
        seen["dialog"] = dialog(session)
        return seen["dialog"] if seen["dialog"] and predicate(seen["dialog"]) else None

    try:
        return wait_for(f"the speed dialog {what}", probe, timeout)
    except desktop.Failure as failure:
        raise desktop.Failure(f"{failure}; it shows {seen.get('dialog')}") from None


def labels(shown):
    return [b["label"] for b in shown["buttons"]]


def dialog_button(session, label):
    return session.find_element(
        By.XPATH, f"//dialog[contains(@class,'speed-dialog')]//div[contains(@class,'speed-actions')]"
                  f"/button[normalize-space()='{label}']")


def click_dialog(session, label):
    transfers.click_when_enabled(session, f"the dialog's {label!r}", lambda: dialog_button(session, label))


def number(value, places=1):
    return "—" if value is None else transfers.one_decimal(value, places)


def time_text(timestamp):
    """The locale "ja-JP"'s default date and time: no leading zeros before
    the month, the day and the hour."""
    t = time.localtime(timestamp)
    return f"{t.tm_year}/{t.tm_mon}/{t.tm_mday} {t.tm_hour}:{t.tm_min:02d}:{t.tm_sec:02d}"


def directions(view):
    if view["outgoing"]:
        return view["upload"], view["download"]
    return view["download"], view["upload"]


def direction_line(label, metric):
    if metric is None:
        return f"{label}：0 bytes / 0 秒 / 未完了"
    return (f"{label}：{metric['bytes']} bytes / {number(metric['seconds'], 3)} 秒 / "
            f"{'完了' if metric['complete'] else '未完了'}")


def copied_text(peer_name, view):
    """The lines that the copy button promises for `view`."""
    out, back = directions(view)
    status = {"completed": "測定完了"}.get(view["status"], view["status"])
    lines = [
        f"速度チェック：{peer_name}",
        f"{TOWARD_PEER}：{number(out and out['averageMbps'])} Mbps",
        f"{FROM_PEER}：{number(back and back['averageMbps'])} Mbps",
        f"応答時間：{number(view['latencyMs'])} ms",
        f"状態：{status}",
        f"測定日時：{time_text(view['timestamp'])}",
        f"接続：{view['localAddress']} → {view['remoteAddress']}",
        direction_line("送信", out),
        direction_line("受信", back),
    ]
    if view["error"]:
        lines.append(f"理由：{view['error']}")
    return "\n".join(lines)


def read_clipboard(copy, target):
    return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
                          env={"DISPLAY": copy.display.name}, capture_output=True, timeout=10, check=False)


def clipboard(copy):
    """The text on the copy's clipboard. The page hears that its write is done
    before the window owns the selection, so the read is repeated until the
    display has a text to give."""
    seen = {}

    def text():
        seen["read"] = read_clipboard(copy, "UTF8_STRING")
        return seen["read"].stdout.decode("utf-8") if seen["read"].returncode == 0 else None

    try:
        return wait_for(f"a text on {copy.name}'s clipboard", text, timeout=10, interval=0.1)
    except desktop.Failure as failure:
        targets = read_clipboard(copy, "TARGETS")
        raise desktop.Failure(f"{failure}: {seen['read'].stderr.decode(errors='replace').strip()}; "
                              f"offered: {targets.stdout.decode(errors='replace').split()}") from None


# ---- the checks ------------------------------------------------------------------


def offer_from_gamma(gamma, beta, path):
    def offer(session):
        transfers.choose(session, BETA)
        transfers.attach_by_picker(session, [path])
        transfers.offer_attached(session, 1)
        transfers.wait_status(session, FROM_GAMMA, "受信承認待ち")

    gamma.on(offer)

    def waiting(session):
        transfers.open_transfers_page(session)
        return transfers.wait_status(session, FROM_GAMMA, "受信承認待ち")

    shown = beta.on(waiting)
    check(shown["buttons"][0] == {"label": "受信", "disabled": False, "title": None, "primary": True},
          f"before the check Gamma's offer can be received: {shown}")


def receive_blocked(session):
    """Gamma's offer on Beta while a check holds the device: "受信" disabled
    with its reason, "拒否" still there to use."""
    shown = transfers.card(session, FROM_GAMMA)
    return shown["buttons"] == [
        {"label": "受信", "disabled": True, "title": RECEIVE_BLOCKED, "primary": True},
        {"label": "拒否", "disabled": False, "title": None, "primary": False}]


def request_check(alpha, beta):
    def request(session):
        transfers.choose(session, BETA)
        transfers.click_when_enabled(session, "速度チェック", lambda: session.find_element(
            By.XPATH, "//div[contains(@class,'conversation-actions')]/button[normalize-space()='速度チェック']"))
        fresh = wait_dialog(session, "to open", lambda d: d["open"])
        check(fresh["labelledBy"] == "speed-title" and fresh["title"] == "速度チェック"
              and fresh["close"] == "速度チェックを閉じる", f"the dialog's heading: {fresh}")
        endpoint = f"{beta.lan_address}:24250"
        check(fresh["peer"] == f"{BETA} {endpoint}" and fresh["peerAddress"] == endpoint,
              f"the peer line: {fresh['peer']!r}")
        # Nothing measured with this peer yet: the peer, the help and two buttons.
        check(fresh["status"] is None and fresh["metrics"] == [] and fresh["help"] == HELP and fresh["errors"] == []
              and fresh["buttons"] == [{"label": "測定を依頼", "disabled": False, "primary": True},
                                       {"label": "閉じる", "disabled": False, "primary": False}],
              f"a dialog without a check: {fresh}")
        click_dialog(session, "測定を依頼")
        waiting = wait_dialog(session, "to wait for Beta", lambda d: d["status"] == "相手の承認待ち")
        check(labels(waiting) == ["測定を中止", "閉じる"] and waiting["statusRole"] == "status",
              f"a request waiting for approval: {waiting}")

    alpha.on(request)

    def answered_by_beta(session):
        asked = wait_dialog(session, "to open by itself", lambda d: d["open"]
                            and d["status"] == "相手から測定の依頼が届いています")
        check(asked["peer"] == f"{ALPHA} {alpha.lan_address}:24250", f"Beta's peer line: {asked['peer']!r}")
        check(asked["buttons"] == [{"label": "開始", "disabled": False, "primary": True},
                                   {"label": "拒否", "disabled": False, "primary": False},
                                   {"label": "閉じる", "disabled": False, "primary": False}],
              f"an incoming request: {asked}")
        wait_for("Gamma's offer held back by the offered check", lambda: receive_blocked(session))
        click_dialog(session, "開始")

    beta.on(answered_by_beta)


def check_send_held_back(alpha, path):
    """A file dropped on Alpha during the check waits: its offer is held back."""
    def dropped(session):
        transfers.attach_by_drop(session, path)
        return wait_for("the dropped file", lambda: transfers.attachments(session))

    box = alpha.on(dropped)
    check(box["count"] == "1件のファイル" and box["send"] == {"disabled": True, "title": SEND_BLOCKED},
          f"the attachments while a check runs: {box}")


def live(shown):
    """A direction measured right now: its rate and a partial detail line."""
    return shown["status"] == "測定中" and any(
        m["rate"] != "— Mbps" and m["lines"][-1].endswith(" · 測定途中") for m in shown["metrics"])


def blocked_during_the_check(session):
    """The card is read before the dialog: a dialog still "測定中" afterwards
    proves the check ran when the card was read. Once the check has ended the
    card frees itself at the next poll, so a reading taken after the end
    proves nothing either way; this runs right after the first live figure,
    seconds before the end."""
    blocked = receive_blocked(session)
    running = (dialog(session) or {}).get("status") == "測定中"
    check(running, "the check ended before Gamma's card could be read during it")
    return blocked


def watch_running(context, copy, name, during=None):
    first = copy.on(lambda s: wait_dialog(s, "to show a live figure", live, timeout=CHECK_S))
    if during:
        during(copy)
    check(PROGRESS.match(first["progress"] or ""), f"{name}'s progress line while running: {first['progress']!r}")
    check([m["title"] for m in first["metrics"]] == [TOWARD_PEER, FROM_PEER]
          and [m["label"] for m in first["metrics"]] == [TOWARD_PEER, FROM_PEER], f"{name}'s cards: {first['metrics']}")
    check(labels(first) == ["測定を中止", "閉じる"], f"{name}'s buttons while running: {first['buttons']}")
    rates = [m["rate"] for m in first["metrics"]]
    # The figures follow the check: one poll later or so they read otherwise.
    copy.on(lambda s: wait_dialog(s, "to update its figures", lambda d: d["status"] != "測定中"
                                  or [m["rate"] for m in d["metrics"]] != rates))
    copy.on(lambda s: transfers.screenshot(context, s, f"speed-dialog-running-{name}"))
    return first


def finished(shown):
    return shown["status"] == "測定完了"


def check_results(alpha, beta):
    ended = {}
    for copy, name in ((alpha, "alpha"), (beta, "beta")):
        shown = copy.on(lambda s: wait_dialog(s, "to end", lambda d: d["status"] in
                                              ("測定完了", "測定失敗", "中止", "期限切れ", "拒否されました"),
                                              timeout=CHECK_S))
        check(finished(shown), f"{name}'s check ended as {shown['status']!r}: {shown}")
        view = copy.on(lambda s: desktop.call(s, "speed_snapshot"))
        ended[name] = (shown, view)
        check(shown["progress"] is None and PARTIAL_NOTE not in shown["help"] and shown["errors"] == [],
              f"{name}'s completed check: {shown}")
        check(shown["buttons"] == [{"label": "再測定を依頼", "disabled": False, "primary": True},
                                   {"label": "結果をコピー", "disabled": False, "primary": False},
                                   {"label": "閉じる", "disabled": False, "primary": False}],
              f"{name}'s buttons after the check: {shown['buttons']}")
        out, back = directions(view)
        for card, metric in zip(shown["metrics"], (out, back)):
            check(metric is not None and metric["complete"], f"{name}: {card['title']} unmeasured: {view}")
            check(card["rate"] == f"{number(metric['currentMbps'])} Mbps" and card["lines"][1:] == [
                "現在の速度（最終区間）",
                f"平均 {number(metric['averageMbps'])} Mbps",
                f"{number(metric['averageMbps'] / 8)} MB/s",
                f"{number(metric['seconds'])} 秒 · {number(int(metric['bytes']) / 1_000_000)} MB · 完了"],
                f"{name}'s {card['title']} card {card} for {metric}")
        check(view["latencyMs"] is not None
              and shown["latency"] == f"応答時間 {number(view['latencyMs'])} msアプリ通信の往復時間・10回の中央値"
              and shown["latencyNote"] == "アプリ通信の往復時間・10回の中央値", f"{name}'s latency line {shown['latency']!r}")
        check(shown["endpoints"] == f"{view['localAddress']} → {view['remoteAddress']}",
              f"{name}'s endpoints {shown['endpoints']!r}")
        check(shown["help"] == [time_text(view["timestamp"])] + HELP, f"{name}'s help lines {shown['help']}")
    (a_shown, a_view), (b_shown, b_view) = ended["alpha"], ended["beta"]
    # One connection, one check: each side's ends are the other's, reversed,
    # and what one sent is what the other received.
    check(a_view["localAddress"] == b_view["remoteAddress"] and a_view["remoteAddress"] == b_view["localAddress"]
          and a_view["localAddress"].startswith(alpha.lan_address + ":")
          and b_view["localAddress"].startswith(beta.lan_address + ":"),
          f"the connection's ends: {a_view} / {b_view}")
    check(a_shown["metrics"][0]["lines"][2:] == b_shown["metrics"][1]["lines"][2:]
          and a_shown["metrics"][1]["lines"][2:] == b_shown["metrics"][0]["lines"][2:],
          f"the two dialogs disagree: {a_shown['metrics']} / {b_shown['metrics']}")
    return ended


def check_copies(context, alpha, beta, ended):
    for copy, name, peer_name in ((alpha, "alpha", BETA), (beta, "beta", ALPHA)):
        def copy_result(session):
            click_dialog(session, "結果をコピー")
            return wait_dialog(session, "to say it copied", lambda d: "コピーしました" in labels(d)
                               or "コピーできませんでした。" in d["errors"], timeout=10)

        shown = copy.on(copy_result)
        check(labels(shown) == ["再測定を依頼", "コピーしました", "閉じる"] and shown["errors"] == [],
              f"{name}'s dialog after copying: {shown}")
        expected = copied_text(peer_name, ended[name][1])
        got = clipboard(copy)
        check(got == expected, f"{name}'s clipboard:\n{got!r}\nnot\n{expected!r}")
        print(f"{name} copied (latency {ended[name][1]['latencyMs']!r} ms):\n{got}")
        copy.on(lambda s, name=name: transfers.screenshot(context, s, f"speed-dialog-done-{name}"))


def check_closing(alpha, beta):
    def escape(session):
        # To whatever holds the focus inside the modal dialog, as a user's key goes.
        ActionChains(session).send_keys(Keys.ESCAPE).perform()
        wait_for("the dialog to close", lambda: dialog(session) is None)
        session.execute_async_script(SPEED_POLLS, 4)
        check(dialog(session) is None, "the dialog came back for a check it already showed")

    beta.on(escape)
    beta.on(lambda s: transfers.wait_card(s, FROM_GAMMA, "to be receivable again", lambda c: c["buttons"][0] == {
        "label": "受信", "disabled": False, "title": None, "primary": True}))

    def close(session):
        click_dialog(session, "閉じる")
        wait_for("the dialog to close", lambda: dialog(session) is None)
        box = wait_for("the offer to be free again", lambda: (lambda b: b if b and not b["send"]["disabled"] else None)(
            transfers.attachments(session)))
        check(box["send"]["title"] is None, f"the attachments after the check: {box}")

    alpha.on(close)


def test(context):
    started = time.monotonic()
    alpha, beta, gamma = transfers.start_pair(context, (ALPHA, BETA, GAMMA))
    print(f"three copies paired after {time.monotonic() - started:.1f} s")
    folder = os.path.join(context.root, "送る")
    os.makedirs(folder)
    paths = {}
    for name in (FROM_GAMMA, WHILE_CHECKING):
        paths[name] = os.path.join(folder, name)
        with open(paths[name], "w", encoding="utf-8") as f:
            f.write(f"{name}\n")

    offer_from_gamma(gamma, beta, paths[FROM_GAMMA])
    request_check(alpha, beta)
    check_started = time.monotonic()
    check_send_held_back(alpha, paths[WHILE_CHECKING])
    watch_running(context, beta, "beta", during=lambda copy: check(
        copy.on(blocked_during_the_check), "Gamma's offer can be received while the check runs"))
    watch_running(context, alpha, "alpha")
    ended = check_results(alpha, beta)
    print(f"the check took {time.monotonic() - check_started:.1f} s")
    check_copies(context, alpha, beta, ended)
    check_closing(alpha, beta)
    print(f"speed checks took {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    desktop.run(test)
