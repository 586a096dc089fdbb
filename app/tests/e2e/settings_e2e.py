"""The settings window, opened through the page's command channel and used
through its own controls: the display name, the port, an interface turned
off and on, a history deleted through the confirmation, and the window
closing itself while the application runs on.
"""
import json
import os

import desktop
from desktop import check, wait_for
from selenium.common.exceptions import NoSuchWindowException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

SETTINGS_URL = "tovik://localhost/index.html?view=settings"


def button(session, label):
    return session.find_element(By.XPATH, f"//button[normalize-space()='{label}']")


def visible_text(session, css):
    elements = session.find_elements(By.CSS_SELECTOR, css)
    return elements[0].text if elements else None


def wait_notice(session, text):
    wait_for(f"the notice {text!r}", lambda: visible_text(session, ".notice span") == text)


def interface_row(session, name):
    for row in session.find_elements(By.CSS_SELECTOR, ".interface-row"):
        if row.find_element(By.CSS_SELECTOR, "strong").text == name:
            return row
    return None


def row_state(session, name):
    row = interface_row(session, name)
    return row and row.find_elements(By.CSS_SELECTOR, ".interface-details span")[1].text


def open_settings(session, main):
    session.switch_to.window(main)
    check(desktop.call(session, "open_settings") is None, "open_settings answers null")


def check_one_window(session, main):
    open_settings(session, main)
    settings = desktop.window_by_title(session, desktop.SETTINGS_TITLE)
    check(session.current_url == SETTINGS_URL, f"settings page {session.current_url}")
    desktop.check_size_and_minimum(session, (680, 760), (560, 520))
    session.execute_script("window.__sameDocument = true;")

    # A second call makes no second window: it brings the first forward,
    # with its page as it was.
    open_settings(session, main)
    wait_for("two windows", lambda: len(session.window_handles) == 2)
    session.switch_to.window(settings)
    check(session.execute_script("return window.__sameDocument === true;"), "the settings page was reloaded")
    wait_for("the settings window to have the focus", lambda: session.execute_script("return document.hasFocus();"))
    check(len(session.window_handles) == 2, f"windows: {session.window_handles}")
    return settings


def check_grants(session, main, settings):
    session.switch_to.window(settings)
    ok, text = desktop.operation(session, "dialog:open", {"multiple": True})
    check(not ok and "dialog:open" in text, f"the settings window opened a file dialog: {ok} {text}")
    ok, value = desktop.operation(session, "window:label", {"label": "main"})
    check(ok and value == "settings", f"a window's label is its own: {value}")


def change_name_and_port(session, main, settings, app):
    session.switch_to.window(settings)
    field = wait_for("the loaded name field", lambda: (lambda f: f if f.is_enabled() else None)(
        session.find_element(By.CSS_SELECTOR, "input[type=text]")))
    check(field.get_attribute("value") == "このPC", f"name field {field.get_attribute('value')!r}")
    field.clear()
    field.send_keys("  設定テスト端末  ")
    button(session, "名前を保存").click()
    wait_notice(session, "名前を変更しました")
    check(field.get_attribute("value") == "設定テスト端末", "the saved name shows trimmed")

    port = session.find_element(By.CSS_SELECTOR, "input[type=number]")
    check(port.get_attribute("value") == "24250", f"port field {port.get_attribute('value')!r}")
    port.clear()
    port.send_keys("0")
    button(session, "ポートを保存").click()
    wait_for("the port refusal", lambda: visible_text(session, ".alert span") == "ポートは1〜65535で指定してください")
    port.clear()
    port.send_keys("24251")
    button(session, "ポートを保存").click()
    wait_notice(session, "ポートを保存しました")
    check(visible_text(session, ".alert span") is None, "a new command empties the alert")

    stored = app.settings()
    check(stored["displayName"] == "設定テスト端末" and stored["port"] == 24251, f"settings.json {stored}")
    session.switch_to.window(main)
    snapshot = desktop.call(session, "snapshot")
    check(snapshot["settings"]["displayName"] == "設定テスト端末", "the new name is in the snapshot")
    check(snapshot["identity"]["displayName"] == "設定テスト端末", "and in the own identity")
    check(snapshot["settings"]["port"] == 24251, "the new port is in the snapshot")


def toggle_interface(session, settings, app):
    session.switch_to.window(settings)
    wait_for("lo listening", lambda: row_state(session, "lo") == "受信中", timeout=15)
    session.find_element(By.CSS_SELECTOR, "button[aria-label='loの受信を停止']").click()
    wait_for("lo stopped", lambda: row_state(session, "lo") == "停止中")
    check(app.settings()["disabledInterfaces"] == ["lo"], f"settings.json {app.settings()}")
    desktop.Artefacts.screenshot(desktop.Artefacts(app.artefacts), session, "settings-interface-stopped")
    session.find_element(By.CSS_SELECTOR, "button[aria-label='loの受信を開始']").click()
    wait_for("lo listening again", lambda: row_state(session, "lo") == "受信中", timeout=15)
    check(app.settings()["disabledInterfaces"] == [], f"settings.json {app.settings()}")


def delete_history(session, main, settings, app):
    session.switch_to.window(main)
    own = desktop.call(session, "snapshot")["identity"]["deviceId"]
    desktop.call(session, "send_message", {"peerId": own, "text": "消える予定のメモ"})

    session.switch_to.window(settings)
    choice = Select(session.find_element(By.CSS_SELECTOR, "select"))
    wait_for("the own device in the list",
             lambda: [o.text for o in choice.options] == ["相手を選択してください", "設定テスト端末（自分）"])
    choice.select_by_value(own)
    button(session, "履歴を削除").click()
    dialog = session.find_element(By.CSS_SELECTOR, ".modal[role=dialog]")
    check(dialog.get_attribute("aria-labelledby") == "delete-history-title", "the modal is labelled by its heading")
    check("「設定テスト端末」との会話履歴をこのPCから削除します。この操作は取り消せません。" in dialog.text, dialog.text)
    desktop.Artefacts(app.artefacts).screenshot(session, "settings-delete-modal")

    button(session, "キャンセル").click()
    wait_for("the modal to close", lambda: not session.find_elements(By.CSS_SELECTOR, ".modal"))
    check(choice.first_selected_option.get_attribute("value") == own, "cancel keeps the peer selected")
    session.switch_to.window(main)
    check(len(desktop.call(session, "list_messages", {"peerId": own})) == 1, "cancel deletes nothing")

    session.switch_to.window(settings)
    button(session, "履歴を削除").click()
    button(session, "削除する").click()
    wait_notice(session, "「設定テスト端末」との履歴を削除しました")
    check(choice.first_selected_option.get_attribute("value") == "", "the selection returns to none")
    session.switch_to.window(main)
    check(desktop.call(session, "list_messages", {"peerId": own}) == [], "the history is gone")


def test(context):
    app = context.app()
    app.artefacts = context.artefacts.folder
    app.start()
    session = context.attach(app)
    main = session.current_window_handle
    wait_for("the main page", lambda: session.execute_script("return !!document.querySelector('#app > .app');"))

    settings = check_one_window(session, main)
    check_grants(session, main, settings)
    change_name_and_port(session, main, settings, app)
    toggle_interface(session, settings, app)
    delete_history(session, main, settings, app)
    session.switch_to.window(settings)
    context.artefacts.screenshot(session, "settings")

    # The settings window closes itself; the application runs on.
    try:
        button(session, "閉じる").click()
    except NoSuchWindowException:
        pass  # the click's window went while the driver waited on it
    wait_for("the settings window to close", lambda: session.window_handles == [main])
    session.switch_to.window(main)
    check(app.running() and desktop.call(session, "snapshot")["running"], "the application runs on")
    context.artefacts.screenshot(session, "main")

    # The next call makes a new window with a fresh page.
    open_settings(session, main)
    desktop.window_by_title(session, desktop.SETTINGS_TITLE)
    check(session.execute_script("return window.__sameDocument === undefined;"), "a new window has a fresh page")

    # Its page's window.close() closes it too: the grant of "settings" has the close.
    # Asked from a task after the script has answered: a close within the
    # script can take the window while the driver still reads the answer.
    session.execute_script("setTimeout(() => window.close(), 0);")
    wait_for("window.close() to close the settings window", lambda: session.window_handles == [main])
    check(app.running(), "the application runs on after the settings page closed its window")
    open_settings(session, main)
    desktop.window_by_title(session, desktop.SETTINGS_TITLE)

    # Closing "main" ends the application even while "settings" is open.
    app.close_by_user()
    check(app.wait(20) == 0, "closing main with settings open exits 0")


if __name__ == "__main__":
    desktop.run(test)
