#!/usr/bin/python3
"""An AT-SPI application for the tests: a real X11 window titled argv[2] whose accessible
objects this process serves itself on the accessibility bus, registered with the registry
the way toolkits register.

  hung  -- every call made to this process is taken and never answered.
  deep  -- the window object's subtree is a chain 5,000 objects deep.
  stall -- as deep, but the objects below the window object never answer.
  slow  -- as deep, but every answer comes 150 ms late (inside each call's limit), so a read
           runs until its own time limit, as a busy application's does.
  tree  -- the objects of the JSON file argv[3]: {path: {role, role_name, name, states,
           extents or offset (from the X11 frame), children, interfaces, text}}; the
           application's top-level objects are "root" (["/o/1"] when absent).
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

MODE, TITLE = sys.argv[1], sys.argv[2]
SHAPES = json.load(open(sys.argv[3])) if MODE == "tree" else {}
DEPTH = 5000
ROOT = "/org/a11y/atspi/accessible/root"
SHOWN = (1 << 8) | (1 << 24) | (1 << 25) | (1 << 30)

frame = [0, 0, 1, 1]
window = Gtk.Window(title=TITLE)
window.set_default_size(320, 200)


def track(*_):
    gdk = window.get_window()
    if gdk is not None:
        _, x, y = gdk.get_origin()
        frame[:] = [x, y, gdk.get_width(), gdk.get_height()]
    return False


window.connect("configure-event", lambda *a: GLib.idle_add(track))
window.connect("map-event", lambda *a: GLib.idle_add(track))
window.show_all()

session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                            GLib.VariantType("(s)"), 0, -1, None).unpack()[0]
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
me = bus.get_unique_name()


def level(path):
    return int(path.rsplit("/", 1)[1]) if path.startswith("/o/") else 0


def shaped(path, interface, member, args):
    o = SHAPES.get(path, {})
    if member == "GetChildren":
        kids = SHAPES.get("root", ["/o/1"]) if path == ROOT else o.get("children", [])
        return GLib.Variant("(a(so))", ([(me, k) for k in kids],))
    top = path in SHAPES.get("root", ["/o/1"])
    if member == "GetRole":
        return GLib.Variant("(u)", (o.get("role", 23 if top else 39),))
    if member == "GetRoleName":
        return GLib.Variant("(s)", (o.get("role_name", "frame" if top else "panel"),))
    if member == "GetState":
        return GLib.Variant("(au)", (o.get("states", [SHOWN, 0]),))
    if member == "GetInterfaces":
        return GLib.Variant("(as)", (o.get("interfaces", ["org.a11y.atspi.Accessible", "org.a11y.atspi.Component"]),))
    if member == "GetExtents":
        if "offset" in o:
            return GLib.Variant("((iiii))", (tuple(f + d for f, d in zip(frame, o["offset"])),))
        return GLib.Variant("((iiii))", (tuple(o.get("extents", frame)),))
    if member == "GetText":
        return GLib.Variant("(s)", (o.get("text", "")[args[0]:args[1]],))
    if interface == "org.freedesktop.DBus.Properties" and member == "Get":
        name = args[1]
        if name == "Name":
            return GLib.Variant("(v)", (GLib.Variant("s", o.get("name", TITLE if top else "")),))
        if name == "AccessibleId":
            return GLib.Variant("(v)", (GLib.Variant("s", ""),))
        if name == "CharacterCount":
            return GLib.Variant("(v)", (GLib.Variant("i", len(o.get("text", ""))),))
    return None


def answer(path, interface, member, args):
    if MODE == "tree":
        return shaped(path, interface, member, args)
    n = level(path)
    if member == "GetChildren":
        if path == ROOT:
            return GLib.Variant("(a(so))", ([(me, "/o/1")],))
        return GLib.Variant("(a(so))", ([(me, "/o/%d" % (n + 1))] if n < DEPTH else [],))
    if member == "GetRole":
        return GLib.Variant("(u)", (23 if n == 1 else 39,))
    if member == "GetRoleName":
        return GLib.Variant("(s)", ("frame" if n == 1 else "panel",))
    if member == "GetState":
        return GLib.Variant("(au)", ([SHOWN, 0],))
    if member == "GetInterfaces":
        return GLib.Variant("(as)", (["org.a11y.atspi.Accessible", "org.a11y.atspi.Component"],))
    if member == "GetExtents":
        return GLib.Variant("((iiii))", (tuple(frame),))
    if interface == "org.freedesktop.DBus.Properties" and member == "Get":
        name = args[1]
        if name == "Name":
            return GLib.Variant("(v)", (GLib.Variant("s", TITLE if n == 1 else "level %d" % n),))
        if name == "AccessibleId":
            return GLib.Variant("(v)", (GLib.Variant("s", ""),))
        if name == "Parent":
            parent = "/o/%d" % (n - 1) if n > 1 else ROOT
            return GLib.Variant("(v)", (GLib.Variant("(so)", (me, parent)),))
    return None


def incoming(connection, message, is_incoming):
    if not is_incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
        return message
    if MODE == "hung" or (MODE == "stall" and level(message.get_path()) >= 2):
        return None
    body = message.get_body()
    args = body.unpack() if body is not None else ()
    reply_body = answer(message.get_path(), message.get_interface(), message.get_member(), args)
    if reply_body is None:
        reply = message.new_method_error_literal("org.freedesktop.DBus.Error.UnknownMethod", "no")
    else:
        reply = message.new_method_reply()
        reply.set_body(reply_body)
    def send():
        connection.send_message(reply, Gio.DBusSendMessageFlags.NONE)
        return False

    if MODE == "slow":
        GLib.timeout_add(150, send)
    else:
        send()
    return None


bus.add_filter(incoming)


def embed():
    bus.call("org.a11y.atspi.Registry", ROOT, "org.a11y.atspi.Socket", "Embed",
             GLib.Variant("((so))", ((me, ROOT),)), None, 0, 2000, None, None)
    print("ready", flush=True)
    return False


GLib.timeout_add(300, embed)
Gtk.main()
