"""The notification area as a desktop shell provides it on Linux: a StatusNotifierWatcher and a
StatusNotifierHost on the session bus. Items register with it; the test then activates them and
clicks their com.canonical.dbusmenu menus, the way a shell's panel does.

The watcher answers on a thread of its own, so that a client that calls it synchronously (Qt asks
the watcher at start) never waits for the test.
"""

import os
import threading
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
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
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


class TrayError(Exception):
    pass


class TrayItem:
    def __init__(self, host, bus_name, path, owner):
        self.host = host
        self.bus_name = bus_name
        self.path = path
        self.owner = owner  # unique connection name, to follow the item's lifetime

    def __repr__(self):
        return f"TrayItem({self.bus_name}{self.path})"

    def _call(self, path, iface, method, args, reply_type=None):
        try:
            return self.host.conn.call_sync(self.bus_name, path, iface, method, args,
                                            GLib.VariantType(reply_type) if reply_type else None,
                                            Gio.DBusCallFlags.NONE, 10000, None)
        except GLib.Error as error:
            raise TrayError(f"{iface}.{method} on {self}: {error.message}") from None

    def prop(self, name):
        reply = self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", (ITEM_IFACE, name)), "(v)")
        return reply.unpack()[0]

    def activate(self, x=0, y=0):
        """A left click on the icon."""
        self._call(self.path, ITEM_IFACE, "Activate", GLib.Variant("(ii)", (x, y)))

    def context_menu(self, x=0, y=0):
        """A right click on the icon."""
        self._call(self.path, ITEM_IFACE, "ContextMenu", GLib.Variant("(ii)", (x, y)))

    @property
    def menu_path(self):
        return self.prop("Menu")

    def menu(self):
        """The menu's items as dicts (id, type, label, enabled, visible), top level, in order."""
        path = self.menu_path
        # A shell tells the menu it is about to open before it reads it.
        self._call(path, MENU_IFACE, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
        reply = self._call(path, MENU_IFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        _revision, (_root_id, _root_props, children) = reply.unpack()
        items = []
        for child in children:
            item_id, props, _sub = child
            items.append({
                "id": item_id,
                "type": props.get("type", "standard"),
                "label": props.get("label", "").replace("_", "") if props.get("type") != "separator" else "",
                "enabled": props.get("enabled", True),
                "visible": props.get("visible", True),
            })
        return items

    def click(self, label):
        """Clicks the menu entry with this label, as a shell's menu does."""
        entries = [e for e in self.menu() if e["label"] == label and e["type"] != "separator"]
        if not entries:
            raise TrayError(f"no menu entry {label!r} in {[e['label'] for e in self.menu()]}")
        path = self.menu_path
        self._call(path, MENU_IFACE, "Event",
                   GLib.Variant("(isvu)", (entries[0]["id"], "clicked", GLib.Variant("i", 0), int(time.time()) & 0xffffffff)))

    def alive(self):
        return self.host.has_owner(self.owner)


class TrayHost:
    """Owns org.kde.StatusNotifierWatcher and a StatusNotifierHost name on the session bus."""

    def __init__(self, address=None):
        self.address = address or os.environ["DBUS_SESSION_BUS_ADDRESS"]
        self.conn = None
        self._items = []
        self._gone = set()
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._error = None
        self._loop = None
        self._thread = None

    def __enter__(self):
        self._thread = threading.Thread(target=self._serve, name="tray-host", daemon=True)
        self._thread.start()
        if not self._ready.wait(20):
            raise TrayError("the tray host did not start")
        if self._error:
            raise TrayError(self._error)
        return self

    def __exit__(self, *exc):
        if self._loop:
            self._loop.quit()
        if self._thread:
            self._thread.join(5)

    def _serve(self):
        context = GLib.MainContext.new()
        context.push_thread_default()
        try:
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            self.conn = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
            node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
            self.conn.register_object(WATCHER_PATH, node.interfaces[0], self._on_call, self._on_get_property, None)
            self.conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                       "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, self._on_owner_changed)
            for name in (WATCHER, f"org.kde.StatusNotifierHost-{os.getpid()}"):
                reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                            Gio.DBusCallFlags.NONE, 5000, None)
                if reply.unpack()[0] != 1:
                    raise TrayError(f"{name} is owned by someone else")
            self._emit("StatusNotifierHostRegistered", None)
            self._loop = GLib.MainLoop.new(context, False)
        except Exception as error:  # reported to the starting thread
            self._error = str(error)
            self._ready.set()
            return
        self._ready.set()
        self._loop.run()
        context.pop_thread_default()

    def _emit(self, name, args):
        self.conn.emit_signal(None, WATCHER_PATH, WATCHER, name, args)

    def _on_call(self, conn, sender, path, iface, method, params, invocation):
        service = params.unpack()[0]
        if method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
            return
        # Items give their bus name, or an object path on the caller's own connection.
        if service.startswith("/"):
            bus_name, item_path = sender, service
        else:
            bus_name, item_path = service, "/StatusNotifierItem"
        owner = sender
        with self._lock:
            self._items = [i for i in self._items if (i.bus_name, i.path) != (bus_name, item_path)]
            self._items.append(TrayItem(self, bus_name, item_path, owner))
        invocation.return_value(None)
        self._emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (bus_name + item_path,)))

    def _on_get_property(self, conn, sender, path, iface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        if name == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [i.bus_name + i.path for i in self._items])
        return None

    def _on_owner_changed(self, conn, sender, path, iface, signal, params):
        name, _old, new = params.unpack()
        if new:
            return
        with self._lock:
            gone = [i for i in self._items if name in (i.owner, i.bus_name)]
            self._items = [i for i in self._items if i not in gone]
            self._gone.add(name)
        for item in gone:
            self._emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (item.bus_name + item.path,)))

    def has_owner(self, name):
        with self._lock:
            return name not in self._gone

    def items(self):
        with self._lock:
            return list(self._items)

    def connection_pid(self, unique_name):
        reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", GLib.Variant("(s)", (unique_name,)),
                                    GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def item_of(self, pid, timeout=20):
        """Waits for the item that the process with this id registered."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for item in self.items():
                try:
                    if self.connection_pid(item.owner) == pid:
                        return item
                except GLib.Error:
                    pass
            time.sleep(0.05)
        raise TrayError(f"process {pid} registered no notification-area item within {timeout} s "
                        f"(items: {self.items()})")
