"""The X server side: top-level windows of a process, whether they are mapped and in front, input
through XTest, and screenshots as PNG."""

import struct
import time
import zlib

from Xlib import X, XK, display as xdisplay
from Xlib.ext import xtest


class Screen:
    def __init__(self, name=None):
        self.d = xdisplay.Display(name)
        self.root = self.d.screen().root
        self.pid_atom = self.d.intern_atom("_NET_WM_PID")

    def close(self):
        self.d.close()

    # -- windows -------------------------------------------------------------------------------

    def _pid_of(self, window):
        try:
            prop = window.get_full_property(self.pid_atom, X.AnyPropertyType)
        except Exception:
            return None
        return prop.value[0] if prop and len(prop.value) else None

    def _title(self, window):
        try:
            name = window.get_full_property(self.d.intern_atom("_NET_WM_NAME"), X.AnyPropertyType)
            if name:
                value = name.value
                return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
            return window.get_wm_name() or ""
        except Exception:
            return ""

    def toplevels(self, pid=None, title=None):
        """Top-level windows in stacking order (bottom first), optionally of one process and title."""
        found = []
        for window in self.root.query_tree().children:
            if pid is not None and self._pid_of(window) != pid:
                continue
            if title is not None and self._title(window) != title:
                continue
            found.append(window)
        return found

    def main_window(self, pid, title="VEXO VPN"):
        windows = self.toplevels(pid, title)
        return windows[0] if windows else None

    def is_mapped(self, window):
        try:
            return window.get_attributes().map_state == X.IsViewable
        except Exception:
            return False

    def topmost_mapped(self):
        mapped = [w for w in self.root.query_tree().children if self.is_mapped(w)]
        return mapped[-1] if mapped else None

    def focus(self):
        return self.d.get_input_focus().focus

    def geometry(self, window):
        g = window.get_geometry()
        pos = window.translate_coords(self.root, 0, 0)
        return -pos.x, -pos.y, g.width, g.height

    def cover(self, x=0, y=0, width=1280, height=800):
        """Maps a plain window over everything and gives it the focus, like another program would."""
        window = self.root.create_window(x, y, width, height, 0, self.d.screen().root_depth,
                                         background_pixel=self.d.screen().white_pixel,
                                         event_mask=X.StructureNotifyMask)
        window.set_wm_name("cover")
        window.map()
        window.configure(stack_mode=X.Above)
        self.d.sync()
        time.sleep(0.1)
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.d.sync()
        return window

    # -- input ---------------------------------------------------------------------------------

    def click(self, x, y, button=1):
        xtest.fake_input(self.d, X.MotionNotify, x=int(x), y=int(y))
        self.d.sync()
        time.sleep(0.03)
        xtest.fake_input(self.d, X.ButtonPress, button)
        xtest.fake_input(self.d, X.ButtonRelease, button)
        self.d.sync()

    def wheel(self, x, y, down=True, steps=1, pause=0.0):
        xtest.fake_input(self.d, X.MotionNotify, x=int(x), y=int(y))
        for _ in range(steps):
            button = 5 if down else 4
            xtest.fake_input(self.d, X.ButtonPress, button)
            xtest.fake_input(self.d, X.ButtonRelease, button)
            self.d.sync()
            if pause:
                time.sleep(pause)

    def _key(self, keysym):
        keycode = self.d.keysym_to_keycode(keysym)
        if not keycode:
            raise ValueError(f"no key for keysym {keysym:#x}")
        shifted = self.d.keycode_to_keysym(keycode, 0) != keysym and self.d.keycode_to_keysym(keycode, 1) == keysym
        return keycode, shifted

    def press_key(self, name):
        """Presses a key by its X name, such as "Return", "Escape" or "F5"."""
        self._tap(*self._key(XK.string_to_keysym(name)))

    def _tap(self, keycode, shifted):
        shift = self.d.keysym_to_keycode(XK.XK_Shift_L)
        if shifted:
            xtest.fake_input(self.d, X.KeyPress, shift)
        xtest.fake_input(self.d, X.KeyPress, keycode)
        xtest.fake_input(self.d, X.KeyRelease, keycode)
        if shifted:
            xtest.fake_input(self.d, X.KeyRelease, shift)
        self.d.sync()

    def select_all_and_delete(self):
        control = self.d.keysym_to_keycode(XK.XK_Control_L)
        xtest.fake_input(self.d, X.KeyPress, control)
        self._tap(self.d.keysym_to_keycode(XK.XK_a), False)
        xtest.fake_input(self.d, X.KeyRelease, control)
        self._tap(self.d.keysym_to_keycode(XK.XK_BackSpace), False)

    def type_text(self, text):
        for ch in text:
            keysym = XK.string_to_keysym(ch) or ord(ch)
            if ch == " ":
                keysym = XK.XK_space
            elif not ch.isalnum():
                keysym = {"@": XK.XK_at, ".": XK.XK_period, "-": XK.XK_minus, "_": XK.XK_underscore,
                          "!": XK.XK_exclam}.get(ch, ord(ch))
            self._tap(*self._key(keysym))
            time.sleep(0.01)

    # -- screenshots ---------------------------------------------------------------------------

    def screenshot(self, path, window=None):
        """Writes the window (or the whole screen) as an RGB PNG."""
        if window is not None and self.is_mapped(window):
            x, y, width, height = self.geometry(window)
        else:
            g = self.root.get_geometry()
            x, y, width, height = 0, 0, g.width, g.height
        image = self.root.get_image(x, y, width, height, X.ZPixmap, 0xffffffff)
        write_png(path, width, height, image.data)


def write_png(path, width, height, bgrx):
    """A 24-bit PNG from the X server's 32-bit little-endian BGRX pixels."""
    rgb = bytearray(width * height * 3)
    rgb[0::3] = bgrx[2::4]
    rgb[1::3] = bgrx[1::4]
    rgb[2::3] = bgrx[0::4]
    stride = width * 3
    raw = b"".join(b"\x00" + bytes(rgb[row * stride:(row + 1) * stride]) for row in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))
