#!/usr/bin/env python3
"""A file manager on the session bus that only records what it is asked to
show: each item of a ShowItems call as one line of the log file.

usage: file_manager_standin.py LOG READY_FILE
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.log = log

    @dbus.service.method(INTERFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(self.log, "a", encoding="utf-8") as out:
            for uri in uris:
                out.write(str(uri) + "\n")


def main():
    log, ready = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
    service = FileManager(bus, log)
    with open(ready, "w", encoding="utf-8"):
        pass
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
