"""The run command's build serves no inspector.

Started with the web engine's inspector variables naming free loopback ports
(each alone, then both), as a launcher or a developer's profile might leave
them, the program shows its window and listens on none of them: through an inspector,
a script could run in the page and call every command. A test build keeps
the inspector (its WebDriver tests attach through it), so scripts/test.sh
runs this against build-app's program, inside a network namespace with only
loopback up.

The engine starts its inspector servers when its web context is made, and
the shell makes the context before the window, so a window on the display
means a server, had there been one, would be listening by then.
"""
import desktop
from desktop import check

INSPECTOR_VARIABLES = ("WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER")
TCP_LISTEN = "0A"


def listening_ports():
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table, encoding="ascii") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == TCP_LISTEN:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def distinct_free_ports(count):
    ports = set()
    while len(ports) < count:
        ports.add(desktop.free_port())
    return sorted(ports)


def check_serves_no_inspector(context, variables):
    ports = distinct_free_ports(len(variables))
    app = context.app("-".join(name.lower() for name in variables))
    app.start(inspector=False, **{name: f"127.0.0.1:{port}" for name, port in zip(variables, ports)})
    app.x_window()
    check(app.running(), "the program exited:\n" + app.error_output())
    listening = listening_ports()
    served = [f"{name} (port {port})" for name, port in zip(variables, ports) if port in listening]
    check(not served, "something listens on the address of " + ", ".join(served))
    print(f"{' and '.join(variables)} named, nothing listens there")
    app.close_by_user()
    check(app.wait(20) == 0, "closing main did not end the program with status 0")


def test(context):
    # One at a time as well: with both set, the engine serves only the HTTP one.
    for variables in [(name,) for name in INSPECTOR_VARIABLES] + [INSPECTOR_VARIABLES]:
        check_serves_no_inspector(context, variables)


if __name__ == "__main__":
    desktop.run(test)
