#!/usr/bin/python3
"""The Tovrin window: shows the running agent's status and sends it requests.

It talks only to the agent's control socket (tovrin_client.py) and never changes any state
itself; what the status says is read by tovrin_status.py.
"""

import argparse
import math
import sys
import threading
import time

# The folder this runs from is the package's: no bytecode files in it that removing the
# package would leave behind.
sys.dont_write_bytecode = True

import gi  # noqa: E402

from tovrin_client import dial, request, start_agent, watch  # noqa: E402
from tovrin_status import bool_field, desktop_text, obj_field, str_field, summary  # noqa: E402

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

REMOVE_QUESTION = (
    "Remove this computer from its account? "
    "Browsers won't be able to reach it until it's added again."
)


class Watcher(threading.Thread):
    """Follows the agent's status stream; its news goes to the main loop."""

    def __init__(self, program, on_status, on_lost):
        super().__init__(daemon=True)
        self.program = program
        self.on_status = on_status
        self.on_lost = on_lost

    def run(self):
        watch(
            self.program,
            lambda status: GLib.idle_add(self.on_status, status),
            lambda: GLib.idle_add(self.on_lost),
        )


def row(label_text, value):
    box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=12)
    label = Gtk.Label(label=label_text, xalign=0)
    label.set_size_request(130, -1)
    label.add_css_class("dim-label")
    box.append(label)
    value.set_hexpand(True)
    box.append(value)
    return box


def value_label():
    label = Gtk.Label(xalign=0, wrap=True, selectable=False)
    return label


class Window(Gtk.ApplicationWindow):
    def __init__(self, app, program):
        super().__init__(application=app, title="Tovrin")
        self.program = program
        self.status = None
        self.status_message = ""
        self.answer_blocked = False
        self.countdown_until = 0.0
        self.countdown_timer = 0
        self.set_default_size(560, -1)

        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10)
        for side in ("top", "bottom", "start", "end"):
            getattr(outer, "set_margin_" + side)(18)
        self.set_child(outer)

        self.connection = Gtk.Label(xalign=0, wrap=True, visible=False)
        self.connection.add_css_class("warning")
        outer.append(self.connection)
        self.start_button = Gtk.Button(label="Start Tovrin", visible=False)
        self.start_button.connect("clicked", lambda _b: self.start())
        outer.append(self.start_button)

        self.name_entry = Gtk.Entry(hexpand=True)
        self.name_entry.update_property([Gtk.AccessibleProperty.LABEL], ["Computer name"])
        self.name_entry.connect("activate", lambda _e: self.rename())
        self.rename_button = Gtk.Button(label="Rename")
        self.rename_button.connect("clicked", lambda _b: self.rename())
        name_box = Gtk.Box(spacing=6)
        name_box.append(self.name_entry)
        name_box.append(self.rename_button)
        outer.append(row("Computer", name_box))

        self.account = value_label()
        outer.append(row("Account", self.account))
        # The server in use; another one typed here is where "Add to an account" adds it.
        self.server_entry = Gtk.Entry(hexpand=True)
        self.server_entry.update_property([Gtk.AccessibleProperty.LABEL], ["Server address"])
        self.server_entry.connect("changed", lambda _e: self.show_add_button())
        outer.append(row("Server", self.server_entry))
        self.state = value_label()
        outer.append(row("Status", self.state))
        self.desktop = value_label()
        outer.append(row("Desktop", self.desktop))
        self.problem = value_label()
        self.problem.add_css_class("error")
        outer.append(self.problem)

        self.session_box = Gtk.Box(spacing=6, visible=False)
        self.session_text = value_label()
        self.session_text.set_hexpand(True)
        self.session_box.append(self.session_text)
        self.session_box.append(self.button("Disconnect", lambda: self.send("disconnect")))
        outer.append(self.session_box)

        self.pause_button = self.button("Pause", self.toggle_pause)
        controls = Gtk.Box(spacing=12)
        controls.append(self.pause_button)
        self.keep = self.switch("Keep reachable", "keep-reachable", "keepReachable", controls)
        self.login = self.switch("Open at login", "open-at-login", "openAtLogin", controls)
        outer.append(controls)
        self.keep_problem = value_label()
        outer.append(self.keep_problem)

        self.messages = Gtk.Box(spacing=6, visible=False)
        self.message_text = value_label()
        self.message_text.set_hexpand(True)
        self.messages.append(self.message_text)
        self.messages.append(self.button("Dismiss", self.dismiss))
        outer.append(self.messages)

        outer.append(self.build_add())

        bottom = Gtk.Box(spacing=6)
        self.version = value_label()
        self.version.set_hexpand(True)
        bottom.append(self.version)
        self.add_button = self.button("Add to an account", self.add)
        bottom.append(self.add_button)
        self.remove_button = self.button("Remove", self.confirm_remove)
        bottom.append(self.remove_button)
        outer.append(bottom)

        self.set_controls_sensitive(False)
        # Our own updates of the check buttons must not send requests.
        self.updating = False

    def switch(self, label, command, key, box):
        s = Gtk.Switch(valign=Gtk.Align.CENTER)
        s.update_property([Gtk.AccessibleProperty.LABEL], [label])
        s.connect("notify::active", lambda sw, _p: self.send_switch(sw, command, key))
        box.append(Gtk.Label(label=label))
        box.append(s)
        return s

    def button(self, label, action):
        b = Gtk.Button(label=label)
        b.connect("clicked", lambda _b: action())
        return b

    def build_add(self):
        self.add_box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8, visible=False)
        self.code_box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        self.code_text = value_label()
        self.code_box.append(self.code_text)
        self.code = Gtk.Label(xalign=0, selectable=True)
        self.code.add_css_class("title-1")
        self.code_box.append(self.code)
        code_buttons = Gtk.Box(spacing=6)
        code_buttons.append(self.button("Open approval page", lambda: self.send("open-approval")))
        code_buttons.append(self.button("Cancel", lambda: self.send("cancel-add")))
        self.code_box.append(code_buttons)
        self.add_box.append(self.code_box)

        self.allow_box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        self.allow_text = value_label()
        self.allow_box.append(self.allow_text)
        self.countdown = value_label()
        self.allow_box.append(self.countdown)
        allow_buttons = Gtk.Box(spacing=6)
        self.allow_button = self.button("Allow", lambda: self.send("allow"))
        allow_buttons.append(self.allow_button)
        self.deny_button = self.button("Don't allow", lambda: self.send("deny"))
        allow_buttons.append(self.deny_button)
        self.report_button = self.button("Report", lambda: self.send("deny-report"))
        allow_buttons.append(self.report_button)
        self.allow_box.append(allow_buttons)
        self.add_box.append(self.allow_box)
        return self.add_box

    # Talking to the agent: requests run on a thread of their own; answers come back here.

    def send(self, command, **fields):
        def work():
            try:
                answer = request(self.program, command, **fields)
            except OSError:
                GLib.idle_add(self.show_problem, "Tovrin isn't running.")
                return
            GLib.idle_add(self.answered, answer)

        threading.Thread(target=work, daemon=True).start()

    def answered(self, answer):
        # The status comes only from the watch: an answer's status can be older than the
        # watch's latest, and showing it would undo a change that came meanwhile.
        if answer.get("ok") is not True:
            self.show_problem(str_field(answer, "error") or "Tovrin refused the request.")
        return False

    def show_problem(self, text):
        self.message_text.set_label(text)
        self.messages.set_visible(True)
        return False

    def start(self):
        self.start_button.set_sensitive(False)

        def work():
            ok = start_agent(self.program)
            if not ok:
                GLib.idle_add(
                    self.show_problem,
                    "Tovrin didn't start. See ~/.local/state/%s/%s.log"
                    % (self.program, self.program),
                )
            GLib.idle_add(self.start_button.set_sensitive, True)

        threading.Thread(target=work, daemon=True).start()

    # Actions.

    def rename(self):
        self.send("rename", name=self.name_entry.get_text())

    def toggle_pause(self):
        if self.status is not None:
            self.send("resume" if bool_field(self.status, "paused") else "pause")

    def send_switch(self, check, command, key):
        if self.updating or self.status is None:
            return
        if check.get_active() != bool_field(self.status, key):
            self.send(command, on=check.get_active())

    def dismiss(self):
        self.messages.set_visible(False)
        self.send("dismiss")

    def add(self):
        name = self.name_entry.get_text().strip()
        server = self.server_entry.get_text().strip()
        # Only another server is named: the agent checks it and keeps the choice.
        if self.status is not None and server == str_field(self.status, "server"):
            server = ""
        self.send("add", name=name, server=server)

    def confirm_remove(self):
        dialog = Gtk.Window(transient_for=self, modal=True, title="Remove", resizable=False)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12)
        for side in ("top", "bottom", "start", "end"):
            getattr(box, "set_margin_" + side)(18)
        box.append(Gtk.Label(label=REMOVE_QUESTION, wrap=True, max_width_chars=50, xalign=0))
        buttons = Gtk.Box(spacing=6, halign=Gtk.Align.END)
        keep = Gtk.Button(label="Keep")
        keep.connect("clicked", lambda _b: dialog.destroy())
        remove = Gtk.Button(label="Remove this computer")
        remove.add_css_class("destructive-action")

        def confirmed(_b):
            dialog.destroy()
            self.send("remove")

        remove.connect("clicked", confirmed)
        buttons.append(keep)
        buttons.append(remove)
        box.append(buttons)
        dialog.set_child(box)
        dialog.set_default_widget(keep)
        dialog.present()

    # What the agent says.

    def lost(self):
        if self.status is not None or not self.connection.get_visible():
            self.connection.set_label(
                "Tovrin isn't running. This window reconnects when it runs again."
            )
            self.connection.set_visible(True)
            self.start_button.set_visible(True)
            self.set_controls_sensitive(False)
        self.status = None
        return False

    def set_controls_sensitive(self, on):
        for w in (
            self.name_entry,
            self.server_entry,
            self.rename_button,
            self.pause_button,
            self.keep,
            self.login,
            self.add_button,
            self.remove_button,
            self.add_box,
            self.session_box,
        ):
            w.set_sensitive(on)

    def show(self, status):
        self.status = status
        self.connection.set_visible(False)
        self.start_button.set_visible(False)
        self.set_controls_sensitive(True)
        enrolled = bool_field(status, "enrolled")

        name = str_field(status, "deviceName")
        if not self.name_entry.has_focus() or not self.name_entry.get_text():
            self.name_entry.set_text(name)
        self.name_entry.set_editable(not enrolled)
        self.rename_button.set_visible(not enrolled)
        self.account.set_label(str_field(status, "accountEmail") if enrolled else "Not added")
        server = str_field(status, "server")
        if not self.server_entry.has_focus() or not self.server_entry.get_text():
            self.server_entry.set_text(server)
        self.state.set_label(summary(status))
        self.desktop.set_label(desktop_text(status))
        problem = str_field(obj_field(status, "desktop"), "problem")
        self.problem.set_label(problem)
        self.problem.set_visible(bool(problem))

        session = obj_field(status, "session")
        self.session_box.set_visible(session is not None)
        if session is not None:
            self.session_text.set_label(summary(status))

        paused = bool_field(status, "paused")
        self.pause_button.set_label("Resume" if paused else "Pause")
        self.pause_button.set_visible(enrolled)
        self.updating = True
        self.keep.set_active(bool_field(status, "keepReachable"))
        self.login.set_active(bool_field(status, "openAtLogin"))
        self.updating = False
        keep_problem = str_field(status, "keepReachableProblem")
        self.keep_problem.set_label(keep_problem)
        self.keep_problem.set_visible(bool(keep_problem))

        # The agent's notice and error stay until dismissed; a request's error until the next one.
        text = "\n".join(t for t in (str_field(status, "notice"), str_field(status, "error")) if t)
        if text:
            self.show_problem(text)
        elif self.message_text.get_label() == self.status_message:
            self.messages.set_visible(False)
        self.status_message = text

        self.show_add(status, enrolled)
        self.version.set_label("Version " + str_field(status, "version"))
        self.remove_button.set_visible(enrolled)
        return False

    def show_add(self, status, enrolled):
        code = obj_field(status, "pendingCode")
        computer = obj_field(status, "pendingComputer")
        working = bool_field(status, "working")
        self.show_add_button()
        self.add_button.set_sensitive(not working)
        self.add_box.set_visible(code is not None or computer is not None)
        self.code_box.set_visible(code is not None and computer is None)
        if code is not None:
            self.code_text.set_label(
                "On any device signed in to Tovrin, open %s and approve this code. "
                "Only approve a code you started yourself." % str_field(code, "approvalURL")
            )
            self.code.set_label(str_field(code, "displayCode"))
        self.allow_box.set_visible(computer is not None)
        # The agent ignores an answer while it is still busy with the approval.
        self.answer_blocked = working
        self.deny_button.set_sensitive(not working)
        self.report_button.set_sensitive(not working)
        if computer is not None:
            email = str_field(computer, "accountEmail")
            self.allow_text.set_label(
                "%s approved adding this computer.\n\n"
                "Allow this account to control this computer?\n"
                "Anyone signed in to %s can see this screen and use its mouse and keyboard "
                "whenever Tovrin is running. You can pause or disconnect any time.\n\n"
                "Not your account? If someone called, texted or messaged you and asked you to "
                "install Tovrin, it's a scam. Don't allow it." % (email, email)
            )
            seconds = computer.get("allowInSeconds")
            seconds = seconds if isinstance(seconds, int) and seconds > 0 else 0
            self.countdown_until = time.monotonic() + seconds
            self.tick()
            if seconds > 0 and not self.countdown_timer:
                self.countdown_timer = GLib.timeout_add(250, self.tick)

    def show_add_button(self):
        # An added computer can still move to another server, once one is typed.
        status = self.status
        if status is None:
            return
        idle = (
            obj_field(status, "pendingCode") is None
            and obj_field(status, "pendingComputer") is None
        )
        moving = self.server_entry.get_text().strip() not in ("", str_field(status, "server"))
        self.add_button.set_visible(idle and (not bool_field(status, "enrolled") or moving))

    def tick(self):
        left = math.ceil(self.countdown_until - time.monotonic())
        if left > 0:
            self.countdown.set_label(
                "This account is new, so take a moment to read the warning above. "
                "You can allow it in %d seconds." % left
            )
            self.countdown.set_visible(True)
            self.allow_button.set_sensitive(False)
            return True
        self.countdown.set_visible(False)
        self.allow_button.set_sensitive(not self.answer_blocked)
        self.countdown_timer = 0
        return False


class App(Gtk.Application):
    def __init__(self, program):
        super().__init__(application_id=None)
        self.program = program
        self.window = None

    def do_activate(self):
        if self.window is None:
            self.window = Window(self, self.program)
            Watcher(self.program, self.window.show, self.window.lost).start()
        self.window.present()


def main(argv):
    parser = argparse.ArgumentParser(prog="tovrin_app.py")
    parser.add_argument("--app", required=True, help="the program name, such as tovrin")
    args = parser.parse_args(argv[1:])
    if "/" in args.app or args.app in ("", ".", ".."):
        parser.error("--app takes a program name")
    GLib.set_prgname(args.app)
    GLib.set_application_name("Tovrin")
    if Gdk.Display.get_default() is None:
        print("tovrin_app.py: cannot open a window on this display", file=sys.stderr)
        return 1
    # Starts the agent when none answers, as the command line does.
    try:
        dial(args.app, timeout=1).close()
    except OSError:
        start_agent(args.app)
    return App(args.app).run([argv[0]])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
