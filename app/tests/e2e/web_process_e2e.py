"""A window whose web process ends: the page comes back.

A web process can die inside a software GL driver, and its window must not
stay an empty rectangle. Here each window's web process is killed (SIGKILL,
as a crash ends it): the window loads its page again and the page's polls
answer again, while the other window goes on. A page whose process ends
again soon after is reloaded only once the gap since the last reload has
passed; at the third end within a minute the window gives the page up and
says so in a native text, and a settings window opened after it starts
afresh.
"""
import os
import signal
import time

import desktop
import xwindow
from desktop import check, wait_for
from selenium.common.exceptions import InvalidSessionIdException
from selenium.webdriver.common.by import By

# What /proc shows as a web process's name: the first 15 bytes of WebKitWebProcess.
WEB_PROCESS_NAME = "WebKitWebProces"
CANNOT_RESUME = "表示を再開できませんでした。アプリを再起動してください"
# The window's gap between two reloads of its page is 5 s; one that kept no
# gap would start the new process a second or two after the last one, once
# its page has loaded and it is killed again.
RELOAD_GAP_SEEN_S = 4.0


def web_processes(app):
    """The web processes that run for the program, however deep below it
    (the sandbox puts its own processes between)."""
    return {pid for pid, name in desktop.process_tree(app.proc.pid).items() if name == WEB_PROCESS_NAME}


def one_new_process(app, known, what):
    """The one web process that is not among `known`, once it is there, and
    when it was first seen."""
    def new():
        fresh = web_processes(app) - known
        check(len(fresh) <= 1, f"{what}: more than one new web process: {fresh}")
        return next(iter(fresh), None)

    pid = wait_for(f"{what}: a new web process", new)
    return pid, time.monotonic()


def main_ready(session):
    return session.execute_script(
        "return document.readyState === 'complete' && !!document.querySelector('#app > .app');")


def settings_ready(session):
    return session.execute_script(
        "return document.readyState === 'complete' && !!document.querySelector('.settings-window');")


def shown_name(session):
    return session.execute_script("return document.querySelector('.self-name')?.textContent;")


def settings_lists_name(session, name):
    options = session.find_elements(By.CSS_SELECTOR, "select option")
    return any(name in option.text for option in options)


# Each window's title and the test that its page has mounted; the other
# window; how its page shows the display name.
PAGES = {"main": (desktop.MAIN_TITLE, main_ready), "settings": (desktop.SETTINGS_TITLE, settings_ready)}
OTHER = {"main": "settings", "settings": "main"}
SHOWS_NAME = {"main": lambda session, name: shown_name(session) == name, "settings": settings_lists_name}


class Copy:
    """The program, its two windows' web processes and a WebDriver session.
    The end of a web process ends the session with it, so the test attaches
    again after every kill."""

    def __init__(self, context):
        self.context = context
        self.app = context.app()
        self.app.start()
        self.session = context.attach(self.app)
        self.processes = {}

    def attach_again(self):
        """Once the end of a process has ended the session, a new one."""
        def ended():
            try:
                self.session.window_handles
            except InvalidSessionIdException:
                return True
            return False

        wait_for("the session to end with the web process", ended)
        self.context.drivers.pop().close()
        self.session = self.context.attach(self.app)

    def window(self, title, ready):
        """Switches to the window of that title once its page has mounted."""
        desktop.window_by_title(self.session, title)
        wait_for(f"the page of {title!r}", lambda: ready(self.session), timeout=30)

    def show(self, label):
        self.window(*PAGES[label])

    def main(self):
        self.show("main")

    def settings(self):
        self.show("settings")

    def others(self, label):
        return {pid for name, pid in self.processes.items() if name != label}

    def kill_and_wait_for_reload(self, label):
        """Kills the window's web process; returns when its new one was first seen."""
        killed = self.processes[label]
        os.kill(killed, signal.SIGKILL)
        # The killed one may linger a moment before it is reaped.
        self.processes[label], seen = one_new_process(self.app, self.others(label) | {killed}, label)
        self.attach_again()
        return seen

    def rename(self, name):
        renamed = desktop.call(self.session, "set_display_name", {"displayName": name})
        check(renamed["displayName"] == name, f"renamed: {renamed}")


def check_page_back(copy, label, name):
    """The window's page is back, and its own poll (not a command of its
    own) brings a name changed from the other window."""
    copy.show(label)
    desktop.drawn(copy.session)
    copy.context.artefacts.screenshot(copy.session, f"{label}-back")
    copy.show(OTHER[label])
    copy.rename(name)
    copy.show(label)
    wait_for(f"the poll of {label} to show the new name", lambda: SHOWS_NAME[label](copy.session, name))


def check_reload_keeps_its_gap(copy, label):
    """Two ends in a row: the page is reloaded at once, then again only once
    the gap since that reload has passed."""
    first = copy.kill_and_wait_for_reload(label)
    # Killed only once it runs the page: the web engine ends the whole
    # program when a sandboxed process dies before it has told its id.
    copy.show(label)
    second = copy.kill_and_wait_for_reload(label)
    print(f"{label}: the second reload came {second - first:.1f} s after the first")
    check(second - first >= RELOAD_GAP_SEEN_S,
          f"the page of {label} was reloaded {second - first:.1f} s after its last reload")


def check_given_up(copy, label):
    """The third end within a minute: the window gives its page up and says so itself."""
    app, display = copy.app, copy.app.display.name
    title = PAGES[label][0]
    os.kill(copy.processes.pop(label), signal.SIGKILL)
    window = app.x_window(title)
    wait_for("the window's own text", lambda: xwindow.shown_text(display, window) == CANNOT_RESUME)
    time.sleep(0.3)  # painted, for the picture
    xwindow.save_png(display, window, os.path.join(copy.context.artefacts.folder, f"{label}-given-up.png"))
    copy.attach_again()
    time.sleep(1)
    check(web_processes(app) == set(copy.processes.values()), f"web processes after giving up: {web_processes(app)}")


def check_fresh_settings_window(copy):
    """Closed by its user, the given-up window goes; the next one starts afresh."""
    app, display = copy.app, copy.app.display.name
    app.close_by_user(desktop.SETTINGS_TITLE)
    wait_for("the settings window to close", lambda: xwindow.find(display, app.proc.pid, desktop.SETTINGS_TITLE) is None)
    # The main window is not touched by it.
    copy.main()
    copy.rename("最後の名前")
    wait_for("main's page to show the last name", lambda: shown_name(copy.session) == "最後の名前")
    check(desktop.call(copy.session, "open_settings") is None, "open_settings answers null")
    copy.settings()
    wait_for("its poll to show the name", lambda: settings_lists_name(copy.session, "最後の名前"))


def test(context):
    copy = Copy(context)
    copy.main()
    copy.processes["main"], _ = one_new_process(copy.app, set(), "main")
    check(desktop.call(copy.session, "open_settings") is None, "open_settings answers null")
    copy.settings()
    copy.processes["settings"], _ = one_new_process(copy.app, copy.others("settings"), "settings")

    copy.kill_and_wait_for_reload("main")
    check_page_back(copy, "main", "再開した端末")
    check_reload_keeps_its_gap(copy, "settings")
    check_page_back(copy, "settings", "設定も再開")
    check_given_up(copy, "settings")
    check_fresh_settings_window(copy)

    check(copy.app.running(), "the program ended")
    copy.app.close_by_user()
    check(copy.app.wait(20) == 0, "closing main: exit status")


if __name__ == "__main__":
    desktop.run(test)
