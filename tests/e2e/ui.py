"""The client as the accessibility bus shows it: controls found by role and accessible name,
pressed through their actions, typed into with real key presses, labels read back."""

import time

import pyatspi
from gi.repository import Atspi, GLib

BUTTONS = {"push button", "toggle button", "button", "radio button", "menu item", "list item", "check box",
           "page tab", "combo box"}
LABELS = {"label", "static", "text", "heading", "paragraph"}
FIELDS = {"text", "password text", "entry", "editable text"}
SWITCHES = {"check box", "toggle button", "switch", "check menu item"}


class UiError(Exception):
    pass


def pump():
    """Lets the accessibility library handle what arrived meanwhile."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def role(acc):
    try:
        return acc.getRoleName()
    except Exception:
        return ""


def name(acc):
    try:
        return acc.name or ""
    except Exception:
        return ""


def showing(acc):
    try:
        states = acc.getState()
        return states.contains(pyatspi.STATE_SHOWING) or states.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def enabled(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_ENABLED)
    except Exception:
        return False


def checked(acc):
    states = acc.getState()
    return states.contains(pyatspi.STATE_CHECKED) or states.contains(pyatspi.STATE_PRESSED)


class App:
    def __init__(self, pid, screen, timeout=30):
        self.pid = pid
        self.screen = screen
        self.root = None
        deadline = time.monotonic() + timeout
        while self.root is None:
            pump()
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == pid:
                        self.root = app
                        break
                except Exception:
                    continue
            if self.root is None:
                if time.monotonic() > deadline:
                    raise UiError(f"process {pid} did not appear on the accessibility bus within {timeout} s")
                time.sleep(0.1)
        # Read the client afresh each time instead of trusting a cache kept by events.
        self.root.set_cache_mask(Atspi.Cache.NONE)

    def nodes(self, only_showing=True):
        """Every object of the tree, depth first, skipping hidden subtrees."""
        pump()
        found = []
        stack = [self.root]
        while stack:
            acc = stack.pop()
            try:
                count = acc.childCount
            except Exception:
                continue
            children = []
            for i in range(count):
                try:
                    child = acc.getChildAtIndex(i)
                except Exception:
                    child = None
                if child is None:
                    continue
                if only_showing and acc is not self.root and not showing(child):
                    continue
                children.append(child)
            found.extend(children)
            stack.extend(reversed(children))
        return found

    def find_all(self, roles=None, text=None, contains=None):
        result = []
        for acc in self.nodes():
            if roles is not None and role(acc) not in roles:
                continue
            n = name(acc)
            if text is not None and n != text:
                continue
            if contains is not None and contains not in n:
                continue
            result.append(acc)
        return result

    def find(self, roles=None, text=None, contains=None):
        found = self.find_all(roles, text, contains)
        return found[0] if found else None

    def wait(self, roles=None, text=None, contains=None, timeout=20, gone=False):
        what = f"{'no ' if gone else ''}{'/'.join(sorted(roles)) if roles else 'object'} " \
               f"{text if text is not None else contains!r}"
        deadline = time.monotonic() + timeout
        while True:
            acc = self.find(roles, text, contains)
            if (acc is None) == gone:
                return acc
            if time.monotonic() > deadline:
                raise UiError(f"timed out after {timeout} s waiting for {what}; showing: {self.describe()}")
            time.sleep(0.05)

    def texts(self):
        return [name(a) for a in self.nodes() if name(a)]

    def describe(self):
        return "; ".join(f"{role(a)}:{name(a)!r}" for a in self.nodes() if name(a))

    # -- acting --------------------------------------------------------------------------------

    def press(self, acc):
        """A click in the middle of the control, as a user's pointer does. (Qt Quick 6.4 lists a
        Press action on buttons, but invoking it does not trigger them.)"""
        if not enabled(acc):
            raise UiError(f"{role(acc)} {name(acc)!r} is disabled")
        self.screen.click(*self.center(acc))

    def press_named(self, text, roles=BUTTONS, timeout=20):
        acc = self.wait(roles, text, timeout=timeout)
        self.press(acc)
        return acc

    def center(self, acc):
        extents = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return extents.x + extents.width / 2, extents.y + extents.height / 2

    def type_into(self, acc, text):
        """Clicks into the field, empties it and types the text key by key."""
        self.press(acc)
        time.sleep(0.1)
        self.screen.select_all_and_delete()
        self.screen.type_text(text)

    def field_text(self, acc):
        text = acc.queryText()
        return text.getText(0, text.characterCount)
