"""Prints, as JSON, the dialogs a program shows: for each of its windows but
the main one, its role, its name and the texts of its labels, buttons,
filter box and menu items, read through the desktop's accessibility bus.
Usage: read_dialogs.py PID"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TEXT_ROLES = {"label", "push button", "combo box", "menu item"}
DEEPEST = 40


def texts_under(node, found, depth=0):
    if node is None or depth > DEEPEST:
        return
    try:
        role, name = node.get_role_name(), node.get_name() or ""
    except gi.repository.GLib.Error:
        return
    if role in TEXT_ROLES and name:
        found.append([role, name])
    for i in range(node.get_child_count()):
        texts_under(node.get_child_at_index(i), found, depth + 1)


def dialogs_of(pid):
    desktop = Atspi.get_desktop(0)
    shown = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is None or window.get_role_name() == "frame":
                continue
            found = []
            texts_under(window, found)
            shown.append({"role": window.get_role_name(), "name": window.get_name(), "texts": found})
    return shown


print(json.dumps(dialogs_of(int(sys.argv[1])), ensure_ascii=False))
