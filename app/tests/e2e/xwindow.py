"""A program's top-level windows as the X server sees them, the window
manager's close request, and a picture of a window that is no web view (a
native chooser), through libX11 (which GTK brings) with ctypes.

Under bare Xvfb no window manager runs, so a test plays its part: the close
button of a title bar, or a window manager's own close, reaches the program
as a WM_DELETE_WINDOW client message of the WM_PROTOCOLS kind, which GTK
turns into the window's delete-event. That is the user's way to close a
window, unlike a page's window.close() or WebDriver's window close.
"""
import ctypes
import struct
import zlib

_x11 = ctypes.CDLL("libX11.so.6")

_Window = ctypes.c_ulong
_Atom = ctypes.c_ulong
_ANY_PROPERTY_TYPE = 0
_CLIENT_MESSAGE = 33
_NO_EVENT_MASK = 0
_IS_VIEWABLE = 2
_CURRENT_TIME = 0


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", _Window), ("message_type", _Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    # XEvent is a union padded to 24 longs.
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


class _Attributes(ctypes.Structure):
    # XWindowAttributes, up to and including map_state; the rest is room.
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", _Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("rest", ctypes.c_long * 8)]


_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = _Window
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = _Atom
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(_Window), ctypes.POINTER(_Window),
                            ctypes.POINTER(ctypes.POINTER(_Window)), ctypes.POINTER(ctypes.c_uint)]
_x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, _Window, _Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                    _Atom, ctypes.POINTER(_Atom), ctypes.POINTER(ctypes.c_int),
                                    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_void_p)]
_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(_Attributes)]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XSetInputFocus.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_ulong]
_REVERT_TO_PARENT = 2
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_XK_RETURN = 0xFF0D
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
_x11.XDestroyImage.argtypes = [ctypes.c_void_p]
_ALL_PLANES = (1 << 64) - 1
_Z_PIXMAP = 2


class _Image(ctypes.Structure):
    # XImage up to its colour masks; the rest (its functions) is not read.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


# A window can go between the listing of the windows and a question about it
# (the program's own short-lived windows, or a copy that exits). Xlib's
# default handler would end this process on the error; the calls report
# their failure anyway, and such a window is simply not the one looked for.
@ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
def _ignore_error(_display, _error):
    return 0


_x11.XSetErrorHandler(_ignore_error)


class _Connection:
    def __init__(self, display_name):
        self.display = _x11.XOpenDisplay(display_name.encode())
        if not self.display:
            raise OSError(f"cannot open X display {display_name}")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        _x11.XCloseDisplay(self.display)

    def atom(self, name):
        return _x11.XInternAtom(self.display, name.encode(), 0)

    def top_level_windows(self):
        root, parent = _Window(), _Window()
        children = ctypes.POINTER(_Window)()
        count = ctypes.c_uint()
        if not _x11.XQueryTree(self.display, _x11.XDefaultRootWindow(self.display), ctypes.byref(root),
                               ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            return []
        try:
            return [children[i] for i in range(count.value)]
        finally:
            if children:
                _x11.XFree(children)

    def property_bytes(self, window, name, item_bytes=1):
        """The property's items as bytes (format 32 items come as C longs); None when unset."""
        actual_type, actual_format = _Atom(), ctypes.c_int()
        items, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        status = _x11.XGetWindowProperty(self.display, window, self.atom(name), 0, 1 << 16, 0, _ANY_PROPERTY_TYPE,
                                         ctypes.byref(actual_type), ctypes.byref(actual_format),
                                         ctypes.byref(items), ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data:
            return None
        try:
            size = items.value * (ctypes.sizeof(ctypes.c_long) if actual_format.value == 32 else item_bytes)
            return ctypes.string_at(data, size)
        finally:
            _x11.XFree(data)

    def title(self, window):
        raw = self.property_bytes(window, "_NET_WM_NAME")
        return raw.decode("utf-8", errors="replace") if raw is not None else None

    def pid(self, window):
        raw = self.property_bytes(window, "_NET_WM_PID")
        return ctypes.c_long.from_buffer_copy(raw).value if raw else None

    def wm_class(self, window):
        """WM_CLASS as (instance, class); None when unset."""
        raw = self.property_bytes(window, "WM_CLASS")
        if raw is None:
            return None
        parts = raw.split(b"\0")
        return tuple(p.decode("utf-8", errors="replace") for p in parts[:2])

    def viewable(self, window):
        attributes = _Attributes()
        return bool(_x11.XGetWindowAttributes(self.display, window, ctypes.byref(attributes))) \
            and attributes.map_state == _IS_VIEWABLE


def find(display_name, pid, title):
    """The shown top-level window of process `pid` with this title; None if there is none."""
    with _Connection(display_name) as x:
        for window in x.top_level_windows():
            if x.pid(window) == pid and x.title(window) == title and x.viewable(window):
                return window
    return None


# Where a test build puts the text that a native widget of a window shows
# (a fatal error's dialog, a window whose page was given up).
SHOWN_TEXT = "_TOVIK_SHOWN_TEXT"


def shown_text(display_name, window):
    """The text the window's native widgets show, as the test build puts it
    on the window; None when it puts none there."""
    with _Connection(display_name) as x:
        raw = x.property_bytes(window, SHOWN_TEXT)
    return raw.decode("utf-8") if raw is not None else None


def focus_as_window_manager(display_name, window):
    """Gives the window the keyboard, as a window manager does when its user
    clicks it: a page shows no focus at all in a window that is not active."""
    with _Connection(display_name) as x:
        _x11.XSetInputFocus(x.display, window, _REVERT_TO_PARENT, _CURRENT_TIME)
        _x11.XSync(x.display, 0)


def _test_extension():
    """libXtst, the X server's test extension: input as the user's own devices make it."""
    xtst = ctypes.CDLL("libXtst.so.6")
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    return xtst


def press_return(display_name, window):
    """Gives the window the keyboard, as a window manager does when its user
    clicks it, and presses Return there through the X server's test
    extension, as the user's keyboard would: a dialog's default button takes
    the key."""
    xtst = _test_extension()
    with _Connection(display_name) as x:
        _x11.XSetInputFocus(x.display, window, _REVERT_TO_PARENT, _CURRENT_TIME)
        code = _x11.XKeysymToKeycode(x.display, _XK_RETURN)
        if not code or not xtst.XTestFakeKeyEvent(x.display, code, 1, _CURRENT_TIME) \
                or not xtst.XTestFakeKeyEvent(x.display, code, 0, _CURRENT_TIME):
            raise OSError("Return could not be pressed")
        _x11.XSync(x.display, 0)


def move_pointer(display_name, window, x, y):
    """Moves the pointer to (x, y) inside the top-level window through the X
    server's test extension, as the user's mouse would. Under bare Xvfb a
    top-level window's position is its place on the screen."""
    xtst = _test_extension()
    with _Connection(display_name) as x_server:
        attributes = _Attributes()
        if not _x11.XGetWindowAttributes(x_server.display, window, ctypes.byref(attributes)):
            raise OSError("the window is gone")
        if not xtst.XTestFakeMotionEvent(x_server.display, -1, attributes.x + x, attributes.y + y, _CURRENT_TIME):
            raise OSError("the pointer could not be moved")
        _x11.XSync(x_server.display, 0)


def close_as_window_manager(display_name, window):
    """Asks the window to close as a window manager does when its user clicks
    the close button."""
    with _Connection(display_name) as x:
        event = _Event()
        event.client.type = _CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = x.atom("WM_PROTOCOLS")
        event.client.format = 32
        event.client.data[0] = x.atom("WM_DELETE_WINDOW")
        event.client.data[1] = _CURRENT_TIME
        if not _x11.XSendEvent(x.display, window, 0, _NO_EVENT_MASK, ctypes.byref(event)):
            raise OSError("the close request could not be sent")
        _x11.XSync(x.display, 0)


def wm_class(display_name, window):
    with _Connection(display_name) as x:
        return x.wm_class(window)


def save_png(display_name, window, path):
    """Writes what the window shows now as an RGB PNG file. Under bare Xvfb
    nothing composites, so the window's own pixels are what is on screen."""
    with _Connection(display_name) as x:
        attributes = _Attributes()
        if not _x11.XGetWindowAttributes(x.display, window, ctypes.byref(attributes)):
            raise OSError("the window is gone")
        handle = _x11.XGetImage(x.display, window, 0, 0, attributes.width, attributes.height, _ALL_PLANES,
                                _Z_PIXMAP)
        if not handle:
            raise OSError("the window's pixels could not be read")
        try:
            image = _Image.from_address(handle)
            if image.bits_per_pixel != 32 or image.byte_order != 0:
                raise OSError(f"a {image.bits_per_pixel}-bit image is not read here")
            pixels = ctypes.string_at(image.data, image.bytes_per_line * image.height)
            rows = []
            for y in range(image.height):
                line = pixels[y * image.bytes_per_line:y * image.bytes_per_line + image.width * 4]
                # Little-endian 0x00RRGGBB pixels: B, G, R, pad.
                rgb = bytearray(image.width * 3)
                rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
                rows.append(b"\0" + bytes(rgb))
            width, height = image.width, image.height
        finally:
            _x11.XDestroyImage(handle)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))
