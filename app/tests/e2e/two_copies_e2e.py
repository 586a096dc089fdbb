"""Two copies in two network namespaces on one bridge, through their real
windows: they find each other by broadcast and pair, and each one's settings
window lists the other for history deletion.
"""
import desktop
from desktop import check, wait_for
from selenium.webdriver.common.by import By


def history_choices(session):
    return [option.text for option in session.find_elements(By.CSS_SELECTOR, "select option")]


def open_settings(session):
    main = session.current_window_handle
    check(desktop.call(session, "open_settings") is None, "open_settings answers null")
    desktop.window_by_title(session, desktop.SETTINGS_TITLE)
    return main


def test(context):
    alpha = context.lan_copy("alpha", "198.51.100.1/24")
    beta = context.lan_copy("beta", "198.51.100.2/24")
    alpha.write_settings(displayName="アルファ", port=24250)
    beta.write_settings(displayName="ベータ", port=24250)
    for copy in (alpha, beta):
        # A display each: on a shared one, a window that another copy's
        # windows cover is not drawn, and its screenshot shows an old frame.
        copy.display = context.extra_display()
        copy.start()
        context.attach(copy)
        copy.on(open_settings)

    for copy, other, own in ((alpha, "ベータ", "アルファ（自分）"), (beta, "アルファ", "ベータ（自分）")):
        choices = wait_for(f"{other} in {own}'s history list",
                           lambda: (lambda c: c if other in c else None)(copy.on(history_choices)), timeout=30)
        check(choices[:2] == ["相手を選択してください", own], f"own device first: {choices}")

    for copy, other in ((alpha, beta), (beta, alpha)):
        def trusted(session, other=other):
            session.switch_to.window(session.window_handles[0])
            peers = desktop.call(session, "snapshot")["peers"]
            return [p for p in peers if p["host"] == other.lan_address and p["trusted"]]

        check(copy.on(trusted), f"{other.lan_address} is a trusted peer")
        copy.on(lambda s, name=copy.home.rsplit("/", 1)[1]: (
            s.switch_to.window(desktop.window_by_title(s, desktop.SETTINGS_TITLE)),
            s.execute_script("document.querySelector('select').scrollIntoView({block: 'center'});"),
            desktop.drawn(s),
            context.artefacts.screenshot(s, f"settings-{name}")))


if __name__ == "__main__":
    desktop.run(test)
