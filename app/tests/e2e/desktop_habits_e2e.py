"""What a user of a Linux desktop relies on, in the real window: the add-peer
modal and the delete-history question keep the keyboard (Tab and Shift+Tab
cycle through their controls, more often than they have controls, and the
focus goes back to the opener when they close, ringed when they were closed
from the keyboard and not when with the mouse; after 削除する it goes to the
list of peers once the deletion has ended); the speed dialog's Tab cycle
visits its buttons and not the dialog itself; the folder chooser opens on
the download folder that the user-dirs file names and the file chooser on the
home folder; the window's WM_CLASS is what the desktop entry's
StartupWMClass names; and at the smallest size the search field's hint is
cut with an ellipsis.

Screenshots: the modal and the question with the focus inside, the
openers ringed after a close by key, the list after a deletion, the speed
dialog with the focus inside, both choosers, and the smallest window.
"""
import json
import os

import desktop
import transfers_e2e as transfers
import xwindow
from desktop import check, wait_for
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                     "tovik-lan-messenger.desktop")
DOWNLOADS = "ダウンロード"
MINIMUM_SIZE = (800, 560)
# A headless copy on the loopback, added by address, for the speed dialog.
PEER_NAME = "速度の相手"
PEER_PORT = 24251

# Where the focus is: inside the open modal or not, and which control.
FOCUS = """
const e = document.activeElement;
if (!e || e === document.body) return {inside: false, ring: false, what: '(nothing)'};
const modal = document.querySelector('.modal[role=dialog]');
return {inside: !!modal && modal.contains(e), ring: e.matches(':focus-visible'),
        what: e.getAttribute('aria-label') || e.getAttribute('placeholder') || e.textContent.trim() ||
              `${e.tagName.toLowerCase()}[${e.type ?? ''}]`};
"""

# Where the focus is while the speed dialog is open.
DIALOG_FOCUS = """
const e = document.activeElement;
const d = document.querySelector('dialog.speed-dialog');
if (!e || e === document.body) return {inside: false, ring: false, what: '(nothing)'};
return {inside: !!d && d.contains(e), ring: e.matches(':focus-visible'),
        what: e === d ? '(the dialog)' : (e.getAttribute('aria-label') || e.textContent.trim())};
"""

# Opens a native chooser the way the page's pickers do, without waiting for it.
OPEN_CHOOSER = """
window.__tlmChosen = undefined;
window.webkit.messageHandlers.tovik.postMessage(JSON.stringify({op: 'dialog:open', args: arguments[0]}))
  .then((reply) => { window.__tlmChosen = JSON.parse(reply); });
"""

TEST_CHANNEL = """
const [message, done] = arguments;
window.webkit.messageHandlers.tovikTest.postMessage(message).then(done, (e) => done({threw: String(e)}));
"""


def focus(session):
    return session.execute_script(FOCUS)


def press_tab(session, backwards=False, probe=FOCUS, ringed=True):
    keys = ActionChains(session)
    if backwards:
        keys.key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT)
    else:
        keys.send_keys(Keys.TAB)
    keys.perform()
    shown = session.execute_script(probe)
    # A keyboard user sees where the key took the focus.
    check(not ringed or shown["what"] == "(nothing)" or shown["ring"], f"no focus ring on {shown['what']!r}: {shown}")
    return shown


def check_cycle(session, controls, where, probe=FOCUS, ringed=True):
    """Tab and then Shift+Tab, each more times than the modal has controls,
    from the control that has the focus: the focus visits the controls in
    order, wraps at either end, and never leaves the modal."""
    at = controls.index(session.execute_script(probe)["what"])
    for backwards, key in ((False, "Tab"), (True, "Shift+Tab")):
        for _ in range(2 * len(controls) + 1):
            shown = press_tab(session, backwards, probe, ringed)
            check(shown["inside"], f"{where}: {key} left the modal for {shown['what']!r}")
            at = (at + (-1 if backwards else 1)) % len(controls)
            check(shown["what"] == controls[at], f"{where}: {key} went to {shown['what']!r}, not {controls[at]!r}")


def test_call(session, request):
    return session.execute_async_script(TEST_CHANNEL, json.dumps(request))


def check_focus_back(session, control, ring, where):
    """The focus is on `control` (the opener, or where the closed modal's
    action leads), ringed as a key's focus is, or not as a click's is."""
    shown = wait_for(f"{where}: the focus on {control.accessible_name or control.tag_name!r}",
                     lambda: session.execute_script(
        "return document.activeElement === arguments[0] ? {ring: arguments[0].matches(':focus-visible')} : null;",
        control))
    check(shown["ring"] == ring, f"{where}: the focus ring is {'missing' if ring else 'shown'}")


def entry_value(key):
    with open(ENTRY, encoding="utf-8") as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            if name == key:
                return value
    raise desktop.Failure(f"the desktop entry has no {key}")


def check_wm_class(app):
    window = app.x_window()
    shown = xwindow.wm_class(app.display.name, window)
    wanted = entry_value("StartupWMClass")
    check(shown is not None and shown[0] == wanted and shown[1].lower() == wanted,
          f"WM_CLASS {shown} is not the desktop entry's StartupWMClass {wanted!r}")
    print(f"WM_CLASS {shown}")


def check_add_peer_modal(context, session):
    opener = session.find_element(By.CSS_SELECTOR, "button[aria-label='IPで端末を追加']")
    opener.click()
    wait_for("the modal", lambda: session.find_elements(By.CSS_SELECTOR, ".modal-backdrop .modal[role=dialog]"))
    check(focus(session)["what"] == "(nothing)", f"something is focused when the modal opens: {focus(session)}")

    first = press_tab(session)
    check(first["inside"] and first["what"] == "閉じる", f"the first Tab lands on {first}")
    host = press_tab(session)
    check(host["what"] == "192.168.1.10", f"the second Tab lands on {host}")
    # An address makes "接続する" a control that Tab visits.
    ActionChains(session).send_keys("192.0.2.1").perform()
    wait_for("接続する enabled", lambda: session.find_element(
        By.XPATH, "//div[@role='dialog']//button[normalize-space()='接続する']").is_enabled())
    press_tab(session)  # the port
    press_tab(session)  # 接続する
    press_tab(session)  # around to the close button
    check_cycle(session, ["閉じる", "192.168.1.10", "input[number]", "接続する"], "the add-peer modal")
    press_tab(session)
    check(focus(session)["what"] == "192.168.1.10", "the host field has the focus for the picture")
    desktop.drawn(session)
    context.artefacts.screenshot(session, "add-peer-modal-focus")

    # Closed from the keyboard: the focus goes back to the + button, ringed.
    press_tab(session, backwards=True)
    ActionChains(session).send_keys(Keys.ENTER).perform()
    wait_for("the modal to close", lambda: not session.find_elements(By.CSS_SELECTOR, ".modal-backdrop"))
    check_focus_back(session, opener, True, "the add-peer modal closed by Enter")
    desktop.drawn(session)
    context.artefacts.screenshot(session, "add-peer-closed-by-key")

    # Closed with the mouse: back on the + button, with no ring.
    opener.click()
    closer = wait_for("the modal", lambda: session.find_element(
        By.CSS_SELECTOR, ".modal-backdrop .modal[role=dialog] button[aria-label='閉じる']"))
    closer.click()
    wait_for("the modal to close", lambda: not session.find_elements(By.CSS_SELECTOR, ".modal-backdrop"))
    check_focus_back(session, opener, False, "the add-peer modal closed by a click")


def check_delete_question(context, app, session, main):
    check(desktop.call(session, "open_settings") is None, "open_settings answers null")
    settings = desktop.window_by_title(session, desktop.SETTINGS_TITLE)
    xwindow.focus_as_window_manager(app.display.name, app.x_window(desktop.SETTINGS_TITLE))
    wait_for("the settings window to be active", lambda: session.execute_script("return document.hasFocus();"))
    own = desktop.call(session, "snapshot")["identity"]["deviceId"]
    choice = Select(session.find_element(By.CSS_SELECTOR, "select"))
    wait_for("the own device in the list", lambda: len(choice.options) == 2)
    choice.select_by_value(own)
    opener = session.find_element(By.XPATH, "//button[normalize-space()='履歴を削除']")
    wait_for("履歴を削除 enabled", opener.is_enabled)
    opener.click()
    wait_for("the question", lambda: session.find_elements(By.CSS_SELECTOR, ".modal[role=dialog]"))
    check(focus(session)["what"] == "(nothing)", f"something is focused when the question opens: {focus(session)}")
    first = press_tab(session)
    check(first["inside"] and first["what"] == "キャンセル", f"the first Tab lands on {first}")
    press_tab(session)
    press_tab(session)
    check_cycle(session, ["キャンセル", "削除する"], "the delete-history question")
    check(focus(session)["what"] == "キャンセル", "キャンセル has the focus for the picture")
    desktop.drawn(session)
    context.artefacts.screenshot(session, "delete-question-focus")
    ActionChains(session).send_keys(Keys.ENTER).perform()
    wait_for("the question to close", lambda: not session.find_elements(By.CSS_SELECTOR, ".modal"))
    check_focus_back(session, opener, True, "the question closed by Enter on キャンセル")
    desktop.drawn(session)
    context.artefacts.screenshot(session, "delete-question-canceled-by-key")
    check(choice.first_selected_option.get_attribute("value") == own, "キャンセル keeps the peer selected")

    opener.click()
    wait_for("the question", lambda: session.find_elements(By.CSS_SELECTOR, ".modal[role=dialog]"))
    session.find_element(By.XPATH, "//div[@role='dialog']//button[normalize-space()='キャンセル']").click()
    wait_for("the question to close", lambda: not session.find_elements(By.CSS_SELECTOR, ".modal"))
    check_focus_back(session, opener, False, "the question closed by a click on キャンセル")

    # 削除する from the keyboard: the list, disabled while the deletion runs,
    # takes the focus once it has ended, ringed.
    opener.click()
    wait_for("the question", lambda: session.find_elements(By.CSS_SELECTOR, ".modal[role=dialog]"))
    press_tab(session, backwards=True)
    check(focus(session)["what"] == "削除する", f"Shift+Tab lands on {focus(session)}")
    ActionChains(session).send_keys(Keys.ENTER).perform()
    wait_for("the deletion's notice", lambda: session.find_elements(By.CSS_SELECTOR, ".notice"))
    peer_list = session.find_element(By.CSS_SELECTOR, "select")
    check_focus_back(session, peer_list, True, "削除する")
    check(choice.first_selected_option.get_attribute("value") == "", "削除する clears the selection")
    desktop.drawn(session)
    context.artefacts.screenshot(session, "delete-done-focus")
    session.close()
    session.switch_to.window(main)
    wait_for("the settings window to close", lambda: settings not in session.window_handles)


def check_speed_dialog(context, session):
    """The speed dialog's Tab cycle visits its buttons only, never the
    dialog element itself."""
    desktop.add_peer_by_address(session, PEER_PORT)
    transfers.choose(session, PEER_NAME)
    transfers.click_when_enabled(session, "速度チェック", lambda: transfers.button(session, "速度チェック"))
    wait_for("the speed dialog", lambda: session.execute_script(
        "return document.querySelector('dialog.speed-dialog')?.open === true;"))
    controls = session.execute_script("""
      return [...document.querySelectorAll('dialog.speed-dialog button')].filter((b) => !b.disabled)
        .map((b) => b.getAttribute('aria-label') || b.textContent.trim());
    """)
    # The engine moves the focus in a native dialog itself; driven through
    # WebDriver here it draws no ring for that move (seen with and without
    # the dialog's own stop), so only the stops are checked.
    first = press_tab(session, probe=DIALOG_FOCUS, ringed=False)
    check(first["inside"] and first["what"] in controls, f"the first Tab in the speed dialog lands on {first}")
    check_cycle(session, controls, "the speed dialog", DIALOG_FOCUS, ringed=False)
    desktop.drawn(session)
    context.artefacts.screenshot(session, "speed-dialog-focus")
    ActionChains(session).send_keys(Keys.ESCAPE).perform()
    wait_for("the speed dialog to close", lambda: not session.execute_script(
        "return document.querySelector('dialog.speed-dialog')?.open === true;"))


def check_chooser(context, app, session, options, title, folder, picture):
    session.execute_script(OPEN_CHOOSER, options)
    state = wait_for(f"the chooser {title!r}", lambda: (lambda s: s if s.get("open") else None)(
        test_call(session, {"chooser": "state"})))
    check(state["title"] == title, f"the chooser open is {state}")
    window = wait_for("the chooser's window", lambda: xwindow.find(app.display.name, app.proc.pid, title))
    # The chooser fills its list from the folder after it is shown; the
    # picture is taken once the page has drawn twice more, which is after GTK
    # has run its own idle work at least once.
    desktop.drawn(session)
    path = os.path.join(context.artefacts.folder, f"{picture}.png")
    xwindow.save_png(app.display.name, window, path)
    check(state["folder"] == folder, f"the chooser {title!r} opened on {state['folder']!r}, not on {folder!r}")
    check(test_call(session, {"chooser": "cancel"}) is True, "cancel the chooser")
    wait_for("the canceled chooser's answer", lambda: session.execute_script(
        "return window.__tlmChosen !== undefined;"))
    check(session.execute_script("return window.__tlmChosen;") == {"ok": None}, "a canceled chooser answers null")


def check_smallest_window(context, session):
    session.set_window_rect(width=MINIMUM_SIZE[0] // 2, height=MINIMUM_SIZE[1] // 2)
    wait_for("the smallest window", lambda: desktop.inner_size(session) == MINIMUM_SIZE)
    shown = session.execute_script("""
      const input = document.querySelector('.search input');
      const style = getComputedStyle(input);
      const pen = document.createElement('canvas').getContext('2d');
      pen.font = `${style.fontSize} ${style.fontFamily}`;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return {placeholder: input.placeholder, hint: pen.measureText(input.placeholder).width, room,
              ellipsis: style.textOverflow, focused: document.activeElement === input};
    """)
    print(f"the search hint at {MINIMUM_SIZE[0]} px: {shown}")
    check(not shown["focused"], "the search field has the focus")
    check(shown["hint"] > shown["room"], f"the hint is not cut at the smallest size, so nothing is shown: {shown}")
    check(shown["ellipsis"] == "ellipsis", f"the cut hint ends without an ellipsis: {shown}")
    desktop.drawn(session)
    context.artefacts.screenshot(session, "smallest-window")


def test(context):
    app = context.app()
    downloads = os.path.join(app.home, DOWNLOADS)
    os.makedirs(downloads)
    os.makedirs(app.config_home, exist_ok=True)
    with open(os.path.join(app.config_home, "user-dirs.dirs"), "w", encoding="utf-8") as f:
        f.write('# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/デスクトップ"\n'
                f'XDG_DOWNLOAD_DIR="$HOME/{DOWNLOADS}"\n')
    app.write_settings(displayName="キーボード端末", port=24250)
    app.start()
    session = context.attach(app)
    main = session.current_window_handle
    wait_for("the main page", lambda: session.execute_script("return !!document.querySelector('#app > .app');"))

    check_wm_class(app)
    peer = desktop.start_peer_host(context, "speed-peer", PEER_NAME, PEER_PORT)
    check_add_peer_modal(context, session)
    check_chooser(context, app, session, {"multiple": False, "directory": True}, "フォルダを選択", downloads,
                  "folder-chooser")
    check_chooser(context, app, session, {"multiple": True, "directory": False}, "ファイルを選択", app.home,
                  "file-chooser")
    check_delete_question(context, app, session, main)
    try:
        check_speed_dialog(context, session)
    finally:
        peer.stdin.close()
        desktop.stop_process(peer)
    check_smallest_window(context, session)

    app.close_by_user()
    check(app.wait(20) == 0, "closing main exits 0")


if __name__ == "__main__":
    desktop.run(test)
