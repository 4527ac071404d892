"""Just enough Xlib (through ctypes) to find a process's top-level windows on a display, read
their state and title, and ask them to close the way a window manager does (WM_DELETE_WINDOW).
There is no window manager under Xvfb, so these are the only window operations tests have."""

from __future__ import annotations

import ctypes
import ctypes.util
from contextlib import contextmanager
from dataclasses import dataclass

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class _ClientMessageData(ctypes.Union):
    _fields_ = [("b", ctypes.c_char * 20), ("s", ctypes.c_short * 10), ("l", ctypes.c_long * 5)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", _ClientMessageData)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", Window), ("c_class", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = Window
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = Atom
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window),
                            ctypes.POINTER(Window), ctypes.POINTER(ctypes.POINTER(Window)),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window,
                                      ctypes.POINTER(_XWindowAttributes)]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long,
                            ctypes.POINTER(_XEvent)]
_x11.XUnmapWindow.argtypes = [ctypes.c_void_p, Window]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


# Xlib's default error handler prints the error and calls exit(1). A window may be destroyed
# between listing the tree and reading it (GTK and WebKit come and go with helper windows), and
# under pytest's output capture that exit ends the whole run without a word. Protocol errors are
# ignored instead; a read that meets one returns nothing, as for a window that is gone.
_XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_x11.XSetErrorHandler.restype = ctypes.c_void_p
_x11.XSetErrorHandler.argtypes = [_XErrorHandler]


@_XErrorHandler
def _on_x_error(_dpy, _event) -> int:
    return 0


_x11.XSetErrorHandler(_on_x_error)

_CLIENT_MESSAGE = 33
_ANY_PROPERTY_TYPE = 0
IS_VIEWABLE = 2


@dataclass
class TopLevel:
    id: int
    title: str
    x: int
    y: int
    width: int
    height: int
    viewable: bool


@contextmanager
def _display(name: str):
    dpy = _x11.XOpenDisplay(name.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {name}")
    try:
        yield dpy
    finally:
        _x11.XCloseDisplay(dpy)


def _atom(dpy, name: str) -> int:
    return _x11.XInternAtom(dpy, name.encode(), 0)


def _property(dpy, window: int, name: str) -> tuple[int, bytes] | None:
    actual_type, actual_format = Atom(), ctypes.c_int()
    count, after = ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.POINTER(ctypes.c_ubyte)()
    status = _x11.XGetWindowProperty(dpy, window, _atom(dpy, name), 0, 1 << 16, 0,
                                     _ANY_PROPERTY_TYPE, ctypes.byref(actual_type),
                                     ctypes.byref(actual_format), ctypes.byref(count),
                                     ctypes.byref(after), ctypes.byref(data))
    if status != 0 or not data:
        return None
    try:
        if actual_format.value == 32:  # Xlib hands 32-bit items over as longs
            size = count.value * ctypes.sizeof(ctypes.c_long)
        else:
            size = count.value * actual_format.value // 8
        return actual_format.value, ctypes.string_at(data, size)
    finally:
        _x11.XFree(data)


def _longs(raw: bytes) -> list[int]:
    n = len(raw) // ctypes.sizeof(ctypes.c_long)
    return list((ctypes.c_long * n).from_buffer_copy(raw))


def _children(dpy, window: int) -> list[int]:
    root, parent = Window(), Window()
    children = ctypes.POINTER(Window)()
    count = ctypes.c_uint()
    if not _x11.XQueryTree(dpy, window, ctypes.byref(root), ctypes.byref(parent),
                           ctypes.byref(children), ctypes.byref(count)):
        return []
    try:
        return [children[i] for i in range(count.value)]
    finally:
        if children:
            _x11.XFree(children)


def top_levels(display: str, pid: int) -> list[TopLevel]:
    """Managed-style top-level windows (not override-redirect, with WM_PROTOCOLS) of `pid`."""
    found = []
    with _display(display) as dpy:
        for window in _children(dpy, _x11.XDefaultRootWindow(dpy)):
            prop = _property(dpy, window, "_NET_WM_PID")
            if prop is None or not _longs(prop[1]) or _longs(prop[1])[0] != pid:
                continue
            if _property(dpy, window, "WM_PROTOCOLS") is None:
                continue
            leader = _property(dpy, window, "WM_CLIENT_LEADER")
            if leader is not None and _longs(leader[1])[:1] == [window]:
                continue  # GDK's hidden group leader, never shown
            attrs = _XWindowAttributes()
            if not _x11.XGetWindowAttributes(dpy, window, ctypes.byref(attrs)):
                continue
            if attrs.override_redirect:
                continue
            name = _property(dpy, window, "_NET_WM_NAME") or _property(dpy, window, "WM_NAME")
            title = name[1].decode("utf-8", "replace") if name else ""
            found.append(TopLevel(window, title, attrs.x, attrs.y, attrs.width, attrs.height,
                                  attrs.map_state == IS_VIEWABLE))
    return found


def wm_class(display: str, window: int) -> tuple[str, str] | None:
    """The window's WM_CLASS as (instance, class)."""
    with _display(display) as dpy:
        prop = _property(dpy, window, "WM_CLASS")
    if prop is None:
        return None
    parts = prop[1].decode("utf-8", "replace").split("\0")
    return (parts[0], parts[1]) if len(parts) >= 2 else None


def text_property(display: str, window: int, name: str) -> str | None:
    """A window's text property (UTF8_STRING or STRING), None when it has none."""
    with _display(display) as dpy:
        prop = _property(dpy, window, name)
    return prop[1].decode("utf-8", "replace") if prop is not None else None


def icon_sizes(display: str, window: int) -> list[tuple[int, int]]:
    """The (width, height) of each image in the window's _NET_WM_ICON, in order."""
    with _display(display) as dpy:
        prop = _property(dpy, window, "_NET_WM_ICON")
    if prop is None:
        return []
    values, sizes, i = _longs(prop[1]), [], 0
    while i + 2 <= len(values):
        width, height = values[i], values[i + 1]
        sizes.append((width, height))
        i += 2 + width * height
    return sizes


def largest_window(display: str) -> TopLevel | None:
    """The largest mapped child of the root window, whoever made it (a nested compositor's
    output window, which has no _NET_WM_PID)."""
    found = []
    with _display(display) as dpy:
        for window in _children(dpy, _x11.XDefaultRootWindow(dpy)):
            attrs = _XWindowAttributes()
            if _x11.XGetWindowAttributes(dpy, window, ctypes.byref(attrs)) and \
                    attrs.map_state == IS_VIEWABLE:
                found.append(TopLevel(window, "", attrs.x, attrs.y, attrs.width, attrs.height,
                                      True))
    return max(found, key=lambda w: w.width * w.height, default=None)


def main_window(display: str, pid: int) -> TopLevel | None:
    """The largest top-level window of `pid`."""
    return max(top_levels(display, pid), key=lambda w: w.width * w.height, default=None)


def request_close(display: str, window: int) -> None:
    """Sends WM_DELETE_WINDOW, as a window manager does when the close button is pressed."""
    with _display(display) as dpy:
        event = _XEvent()
        event.xclient.type = _CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = _atom(dpy, "WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data.l[0] = _atom(dpy, "WM_DELETE_WINDOW")
        event.xclient.data.l[1] = 0  # CurrentTime
        _x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
        _x11.XSync(dpy, 0)


def unmap(display: str, window: int) -> None:
    """Takes the window off the screen from outside, as a window manager does to minimise it."""
    with _display(display) as dpy:
        _x11.XUnmapWindow(dpy, window)
        _x11.XSync(dpy, 0)


_xtst = None


def _xtest():
    global _xtst
    if _xtst is None:
        _xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        _xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                            ctypes.c_ulong]
        _xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_int, ctypes.c_ulong]
        _x11.XStringToKeysym.restype = ctypes.c_ulong
        _x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        _x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        _x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    return _xtst


def _point_into(dpy, xtest, window: TopLevel, pause: float) -> None:
    """Moves the pointer into `window`: with no window manager the keyboard follows it."""
    import time

    x = max(window.x, 0) + window.width // 2
    y = max(window.y, 0) + min(window.height // 2, 300)
    xtest.XTestFakeMotionEvent(dpy, -1, x, y, 0)
    _x11.XSync(dpy, 0)
    time.sleep(pause)


def press_keys(display: str, window: TopLevel, keys: list[str], pause: float = 0.15) -> None:
    """Types the named keys (X keysym names such as "Tab", "Return") into `window`.

    With no window manager the keyboard follows the pointer, so the pointer is first moved into
    the window."""
    import time

    xtest = _xtest()
    with _display(display) as dpy:
        _point_into(dpy, xtest, window, pause)
        for key in keys:
            code = _x11.XKeysymToKeycode(dpy, _x11.XStringToKeysym(key.encode()))
            if code == 0:
                raise ValueError(f"no key code for {key!r}")
            xtest.XTestFakeKeyEvent(dpy, code, 1, 0)
            xtest.XTestFakeKeyEvent(dpy, code, 0, 0)
            _x11.XSync(dpy, 0)
            time.sleep(pause)


def press_chord(display: str, window: TopLevel, keys: list[str], pause: float = 0.15) -> None:
    """Holds the named keys down in order and lets them go in reverse ("Control_L", "f" is
    Ctrl+F), the pointer moved into `window` first as press_keys does."""
    import time

    xtest = _xtest()
    with _display(display) as dpy:
        _point_into(dpy, xtest, window, pause)
        codes = [_x11.XKeysymToKeycode(dpy, _x11.XStringToKeysym(key.encode())) for key in keys]
        if 0 in codes:
            raise ValueError(f"no key code for one of {keys!r}")
        for code in codes:
            xtest.XTestFakeKeyEvent(dpy, code, 1, 0)
        for code in reversed(codes):
            xtest.XTestFakeKeyEvent(dpy, code, 0, 0)
        _x11.XSync(dpy, 0)
        time.sleep(pause)


def click(display: str, x: int, y: int, pause: float = 0.15) -> None:
    """A primary-button click at screen position (x, y), as a person's mouse makes it."""
    import time

    xtest = _xtest()
    xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                           ctypes.c_ulong]
    with _display(display) as dpy:
        xtest.XTestFakeMotionEvent(dpy, -1, x, y, 0)
        _x11.XSync(dpy, 0)
        time.sleep(pause)
        xtest.XTestFakeButtonEvent(dpy, 1, 1, 0)
        _x11.XSync(dpy, 0)
        time.sleep(0.05)
        xtest.XTestFakeButtonEvent(dpy, 1, 0, 0)
        _x11.XSync(dpy, 0)
