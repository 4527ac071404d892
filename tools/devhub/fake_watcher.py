#!/usr/bin/python3
"""A StatusNotifierWatcher for a private session bus that also claims to be the host.

Records every item that registers (bus name and object path, as the RegisteredStatusNotifierItems
property "name/path") so tests can read the item's properties and drive its menu. Prints "ready"
once it owns the name; ends on SIGTERM.
"""

import sys

from dbus_service import Gio, GLib, connect, export, serve

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher:
    def __init__(self, connection: Gio.DBusConnection) -> None:
        self.connection = connection
        self.items: list[str] = []
        export(connection, PATH, XML, self.on_call, self.on_get_property)
        connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus",
                                    "NameOwnerChanged", "/org/freedesktop/DBus", None,
                                    Gio.DBusSignalFlags.NONE, self.on_name_owner_changed)

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            item = f"{sender}{service}" if service.startswith("/") else \
                f"{service}/StatusNotifierItem"
            if item not in self.items:
                self.items.append(item)
                connection.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered",
                                       GLib.Variant("(s)", (item,)))
            invocation.return_value(None)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_name_owner_changed(self, connection, sender, path, interface, signal_name, params):
        name, _old, new = params.unpack()
        if new:
            return
        for item in [i for i in self.items if i.startswith(name + "/")]:
            self.items.remove(item)
            connection.emit_signal(None, PATH, NAME, "StatusNotifierItemUnregistered",
                                   GLib.Variant("(s)", (item,)))


def main() -> int:
    connection = connect()
    Watcher(connection)
    return serve(connection, NAME)


if __name__ == "__main__":
    sys.exit(main())
