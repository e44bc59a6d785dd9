#!/usr/bin/python3
"""A notification server and a StatusNotifierWatcher on the session bus, for
the window tests: each Notify call and each tray item (its id, title and
menu) is printed as one JSON line; the line "click LABEL" on standard input
clicks the last item's menu entry with that label. Ends with its input."""
import json
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
loop = GLib.MainLoop()
items = []  # (sender, path) of the registered items, latest last


def say(record):
    print(json.dumps(record), flush=True)


def menu_of(sender, path):
    props = dbus.Interface(bus.get_object(sender, path), dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(sender, props.Get(ITEM, "Menu")), "com.canonical.dbusmenu")
    _, (_, _, children) = menu.GetLayout(0, -1, [])
    entries = [(int(c[0]), {str(k): v for k, v in c[1].items()}) for c in children]
    return props, menu, entries


def describe(sender, path):
    try:
        props, _, entries = menu_of(sender, path)
        say({"item": {"id": str(props.Get(ITEM, "Id")), "title": str(props.Get(ITEM, "Title")),
                      "icon": str(props.Get(ITEM, "IconName")), "theme_path": str(props.Get(ITEM, "IconThemePath")),
                      "menu": [[str(e.get("label", "")), bool(e.get("enabled", True)), str(e.get("type", ""))]
                               for _, e in entries]}})
    except dbus.DBusException as error:
        say({"item_error": str(error)})
    return False


def click(label):
    try:
        sender, path = items[-1]
        _, menu, entries = menu_of(sender, path)
        for number, entry in entries:
            if str(entry.get("label", "")) == label:
                menu.Event(number, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                say({"clicked": label})
                return False
        say({"click_error": f"no entry {label}"})
    except (dbus.DBusException, IndexError) as error:
        say({"click_error": str(error)})
    return False


class Notifications(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        say({"notify": {"app": str(app), "summary": str(summary), "body": str(body)}})
        return 1

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "qv", "1", "1.2")


class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = str(service) if str(service).startswith("/") else "/StatusNotifierItem"
        items.append((sender, path))
        GLib.timeout_add(300, describe, sender, path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array([], signature="s")}


names = [dbus.service.BusName("org.freedesktop.Notifications", bus), dbus.service.BusName(WATCHER, bus)]
Notifications(bus, "/org/freedesktop/Notifications")
Watcher(bus, "/StatusNotifierWatcher")


def read_commands():
    for line in sys.stdin:
        command, _, rest = line.strip().partition(" ")
        if command == "click":
            GLib.idle_add(click, rest)
        elif command == "describe":
            GLib.idle_add(lambda: describe(*items[-1]) if items else say({"item_error": "no item"}))
    GLib.idle_add(loop.quit)


threading.Thread(target=read_commands, daemon=True).start()
GLib.timeout_add_seconds(60, loop.quit)
say({"ready": True})
loop.run()
