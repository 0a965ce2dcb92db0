#!/usr/bin/python3
"""Drives a program through its accessibility tree, as a screen reader user would.

One JSON request per line on standard input, one JSON answer per line on standard output:
  {"op": "dump"}                                 the program's visible widgets
  {"op": "press", "name": N, "role": R}          the named widget's first action (a click)
  {"op": "set-text", "name": N, "text": T}       replaces the named entry's text
Widgets are looked for among those visible (GTK leaves hidden ones out of the tree), in every
window of the program.
"""

import json
import sys

import pyatspi
from gi.repository import Atspi

APP = sys.argv[1]


def program():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APP:
            # Read states from the program each time: a cached state can miss a quick
            # change back and forth.
            Atspi.Accessible.set_cache_mask(app, Atspi.Cache.NONE)
            Atspi.Accessible.clear_cache(app)
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    try:
        states = node.getState()
    except Exception:  # the widget went away while we looked
        return
    if node.getRoleName() != "application" and not states.contains(pyatspi.STATE_VISIBLE):
        return
    yield node, states
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return ""


def describe(node, states):
    return {
        "role": node.getRoleName(),
        "name": node.name or "",
        "text": text_of(node),
        "sensitive": states.contains(pyatspi.STATE_SENSITIVE),
        "checked": states.contains(pyatspi.STATE_CHECKED),
    }


def find(name, role=None):
    app = program()
    if app is None:
        raise LookupError("no program named " + APP)
    for node, states in walk(app):
        if node.name == name and (role is None or node.getRoleName() == role):
            return node, states
    raise LookupError("nothing visible is named " + name)


def handle(req):
    op = req.get("op")
    if op == "dump":
        app = program()
        nodes = [describe(n, s) for n, s in walk(app)] if app is not None else []
        return {"ok": app is not None, "nodes": nodes}
    if op == "press":
        node, states = find(req["name"], req.get("role"))
        if not states.contains(pyatspi.STATE_SENSITIVE):
            return {"ok": False, "error": req["name"] + " is not sensitive"}
        node.queryAction().doAction(0)
        return {"ok": True}
    if op == "set-text":
        node, _ = find(req["name"], req.get("role"))
        ok = node.queryEditableText().setTextContents(req["text"])
        return {"ok": bool(ok)}
    return {"ok": False, "error": "unknown op"}


for line in sys.stdin:
    try:
        answer = handle(json.loads(line))
    except Exception as e:  # reported to the test, which decides
        answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
