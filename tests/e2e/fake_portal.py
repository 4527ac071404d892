#!/usr/bin/python3
"""The desktop portal's Settings interface for a private session bus, holding one setting:
org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light).

    fake_portal.py [SCHEME]    start with SCHEME (default 0)

Answers Read (the value inside one more variant, as the portal does), ReadOne and ReadAll. Each
line "set N" on standard input changes the value and emits SettingChanged, then prints "set N".
Prints "ready" once it owns the name; ends on SIGTERM.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "devhub"))

from dbus_service import Gio, GLib, connect, export, serve  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Settings"
NAMESPACE = "org.freedesktop.appearance"
KEY = "color-scheme"
XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


class Portal:
    def __init__(self, connection: Gio.DBusConnection, scheme: int) -> None:
        self.connection = connection
        self.scheme = scheme
        export(connection, PATH, XML, self.on_call, self.on_get_property)

    def value(self) -> GLib.Variant:
        return GLib.Variant("u", self.scheme)

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        if method in ("Read", "ReadOne"):
            namespace, key = params.unpack()
            if (namespace, key) != (NAMESPACE, KEY):
                invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                             "Requested setting not found")
                return
            value = self.value()
            if method == "Read":
                value = GLib.Variant("v", value)
            invocation.return_value(GLib.Variant.new_tuple(GLib.Variant("v", value)))
        elif method == "ReadAll":
            invocation.return_value(GLib.Variant("(a{sa{sv}})", ({NAMESPACE: {KEY: self.value()}},)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get_property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", 2) if name == "version" else None

    def set(self, scheme: int) -> None:
        self.scheme = scheme
        self.connection.emit_signal(None, PATH, INTERFACE, "SettingChanged",
                                    GLib.Variant("(ssv)", (NAMESPACE, KEY, self.value())))
        self.connection.flush_sync(None)


def main() -> int:
    scheme = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    connection = connect()
    portal = Portal(connection, scheme)

    def on_stdin(channel, condition):
        line = channel.readline()
        if not line:
            return GLib.SOURCE_REMOVE
        words = line.split()
        if len(words) == 2 and words[0] == "set" and words[1].isdigit():
            portal.set(int(words[1]))
            print(f"set {words[1]}", flush=True)
        return GLib.SOURCE_CONTINUE

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    return serve(connection, NAME)


if __name__ == "__main__":
    sys.exit(main())
