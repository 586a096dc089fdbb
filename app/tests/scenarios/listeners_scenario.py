#!/usr/bin/env python3
"""The listeners follow the system and the settings while the service runs:
an address added to an interface gets a listener and loses it (with its open
connections) when removed; a new port in "save_settings" moves the listeners
and discovery; "stop_service" and "start_service" close and reopen them."""
import json
import os

import testbed
from testbed import SUBNET_A, check, closed_by_server, wait_for

BAD_PORT_ERROR = "ポートは1〜65535で指定してください"
# Well below the 10 s read time-out of a served connection: a connection that
# ends sooner was shut down by the service, not timed out.
SHUTDOWN_WITHIN_S = 5.0


def interface_entry(copy, address):
    for entry in copy.call("list_interfaces"):
        if entry["address"] == address:
            return entry
    return None


def check_open(sock, what):
    check(not closed_by_server(sock, 0.3), f"{what} was closed at once")


def listeners_follow_an_added_and_removed_address(bed):
    echo = bed.host("echo", [f"{SUBNET_A}.5/24"])
    extra = f"{SUBNET_A}.55"
    echo.ip("addr", "add", f"{extra}/24", "brd", "+", "dev", echo.interface)

    entry = wait_for(f"list_interfaces to show {extra}", lambda: interface_entry(echo, extra))
    check(list(entry) == ["name", "address", "broadcast", "netmask"], f"field order {list(entry)}")
    check(entry == {"name": echo.interface, "address": extra, "broadcast": f"{SUBNET_A}.255",
                    "netmask": "255.255.255.0"}, f"list_interfaces gave {entry}")
    echo.wait_listening(extra)
    check(echo.probe_identity(extra)["deviceId"] == echo.device_id, "the new listener does not serve")

    # Once the address is gone no packet of the connection can leave (its
    # source is no longer local), so the shutdown shows only in the server
    # socket's state: it leaves ESTABLISHED the moment the service shuts it.
    held = echo.connect(extra)
    check_open(held, "a connection to the new address")
    wait_for("the served connection", lambda: echo.established(extra) == 1)
    echo.ip("addr", "del", f"{extra}/24", "dev", echo.interface)
    wait_for(f"list_interfaces to drop {extra}", lambda: interface_entry(echo, extra) is None)
    wait_for(f"the listener on {extra} to go", lambda: extra not in echo.listening())
    wait_for("the connection through the removed address to be shut down",
             lambda: echo.established(extra) == 0, SHUTDOWN_WITHIN_S)
    held.close()
    check(not echo.can_connect(extra, timeout=1.0), f"{extra} still accepts connections")
    check(echo.probe_identity(echo.address)["deviceId"] == echo.device_id, "the first address stopped serving")


def port_change_and_service_stop_and_start(bed):
    echo = bed.host("echo", [f"{SUBNET_A}.5/24"])
    settings = echo.snapshot()["settings"]
    text = echo.refused("save_settings", settings=dict(settings, port=0))
    check(text == BAD_PORT_ERROR, f"save_settings with port 0 failed with {text!r}")

    moved = echo.port + 7
    check(echo.call("save_settings", settings=dict(settings, port=moved)) is None, "save_settings failed")
    state = echo.snapshot()
    check(state["settings"]["port"] == moved and state["running"] is True, f"after the move: {state['settings']}")
    for address in (echo.address, "127.0.0.1"):
        check(echo.probe_identity(address, moved)["deviceId"] == echo.device_id, f"nothing serves {address}:{moved}")
        check(not echo.can_connect(address, echo.port), f"{address}:{echo.port} still listens")
    with open(os.path.join(echo.config, "settings.json"), encoding="utf-8") as f:
        check(json.load(f)["port"] == moved, "settings.json does not hold the new port")

    # Discovery moved too: a copy that starts on the new port is heard and pairs.
    foxtrot = bed.host("foxtrot", [f"{SUBNET_A}.6/24"], port=moved)
    echo.trusted_peer(foxtrot)
    foxtrot.trusted_peer(echo)

    held = echo.connect(echo.address, moved)
    check_open(held, "a connection before stop_service")
    check(echo.call("stop_service") is None, "stop_service failed")
    state = echo.snapshot()
    check(state["running"] is False and not echo.listening(state), f"after stop_service: {state['interfaces']}")
    check(closed_by_server(held, SHUTDOWN_WITHIN_S), "stop_service left an open connection")
    held.close()
    check(not echo.can_connect(echo.address, moved), "a listener outlived stop_service")

    check(echo.call("start_service") is None, "start_service failed")
    state = echo.snapshot()
    check(state["running"] is True and {echo.address, "127.0.0.1"} <= echo.listening(state),
          f"after start_service: {state['interfaces']}")
    check(echo.probe_identity(echo.address, moved)["deviceId"] == echo.device_id, "nothing serves after start")


if __name__ == "__main__":
    testbed.run([listeners_follow_an_added_and_removed_address, port_change_and_service_stop_and_start])
