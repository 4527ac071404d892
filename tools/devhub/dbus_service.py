"""D-Bus plumbing for the fake services of a headless session (the tray watcher here, the
desktop portal and the notification server of the end-to-end tests) and for the clients that
talk to them: connect to a bus by address, export an object, own a well-known name.

Needs Debian's interpreter (/usr/bin/python3), which has the GObject bindings.
"""

from __future__ import annotations

import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

_DBUS = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
_DO_NOT_QUEUE = 4
_PRIMARY_OWNER = 1


def connect(address: str | None = None) -> Gio.DBusConnection:
    """A message-bus connection to `address`, by default this process's session bus."""
    if address is None:
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    return Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def export(connection: Gio.DBusConnection, path: str, xml: str, on_call,
           on_get_property=None) -> int:
    """Exports the one interface described by `xml` at `path`; the registration id."""
    info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    return connection.register_object(path, info, on_call, on_get_property, None)


def own_name(connection: Gio.DBusConnection, name: str) -> bool:
    """Requests `name` without queueing; True when this connection now owns it."""
    reply = connection.call_sync(*_DBUS, "RequestName",
                                 GLib.Variant("(su)", (name, _DO_NOT_QUEUE)),
                                 GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0] == _PRIMARY_OWNER


def serve(connection: Gio.DBusConnection, name: str) -> int:
    """A fake service's main loop: owns `name`, prints "ready" and runs until SIGTERM or
    SIGINT. Returns the exit status: 1 when the name is taken, else 0."""
    if not own_name(connection, name):
        print("name taken", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print("ready", flush=True)
    loop.run()
    return 0
