# A system tray on the session bus, as the StatusNotifierItem specification describes its
# watcher: it owns org.kde.StatusNotifierWatcher, serves /StatusNotifierWatcher, takes the
# items that register (each "sender path" goes into the log, one a line) and is its own host,
# so items are told that a tray shows them. A file beside the log says when it is ready.
#
#   /usr/bin/python3 fake_tray.py LOG
import sys

from gi.repository import Gio, GLib

log = sys.argv[1]
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""
info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
items = []


def call(conn, sender, path, iface, method, params, inv):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # An item names its object path, or its bus name; either way the sender owns it.
        item = sender + service if service.startswith("/") else service
        items.append(item)
        with open(log, "a") as f:
            f.write(sender + " " + service + "\n")
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
    inv.return_value(None)


def prop(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def acquired(conn, name):
    open(log + ".ready", "w").close()


def bus(conn, name):
    conn.register_object("/StatusNotifierWatcher", info, call, prop, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", 0, bus, acquired, None)
GLib.MainLoop().run()
