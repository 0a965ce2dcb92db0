"""The window's control-socket client and status words, without GTK: the agent's side of the
socket is played by a listener in this test, which answers with the lines a case gives it."""

import json
import os
import socket
import sys
import tempfile
import threading
import unittest
from unittest import mock

# The modules as they are in the source tree, beside the window program.
sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "app")
)
import tovrin_client  # noqa: E402
import tovrin_status  # noqa: E402

PROGRAM = "tovrin-test"


class Agent:
    """Listens where the client dials; for each connection, reads one line, keeps it, sends
    the reply lines and closes."""

    def __init__(self, runtime, replies):
        os.makedirs(os.path.join(runtime, PROGRAM), mode=0o700)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(runtime, PROGRAM, "control.sock"))
        self.listener.listen(1)
        self.replies = replies
        self.requests = []
        self.thread = threading.Thread(target=self.serve_one, daemon=True)
        self.thread.start()

    def serve_one(self):
        conn, _ = self.listener.accept()
        with conn:
            line = b""
            while not line.endswith(b"\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                line += chunk
            self.requests.append(json.loads(line))
            for reply in self.replies:
                conn.sendall(reply)

    def close(self):
        self.thread.join()
        self.listener.close()


class SocketTest(unittest.TestCase):
    def setUp(self):
        self.runtime = tempfile.mkdtemp()
        patcher = mock.patch.dict(os.environ, {"XDG_RUNTIME_DIR": self.runtime})
        patcher.start()
        self.addCleanup(patcher.stop)

    def agent(self, *replies):
        agent = Agent(self.runtime, list(replies))
        self.addCleanup(agent.listener.close)
        return agent

    def test_request_leaves_out_empty_fields_and_skips_lines_that_are_not_answers(self):
        agent = self.agent(
            b"not json\n",
            b'["a list"]\n',
            b'{"ok": true, "status": "not an object"}\n',
            b'{"ok": true, "status": {"paused": true}}\n',
        )
        answer = tovrin_client.request(PROGRAM, "rename", name="Desk", on=False, empty="")
        agent.close()
        self.assertEqual(answer, {"ok": True, "status": {"paused": True}})
        self.assertEqual(agent.requests, [{"command": "rename", "name": "Desk"}])

    def test_request_fails_when_the_agent_closes_without_an_answer(self):
        agent = self.agent(b"[]\n")
        with self.assertRaises(OSError):
            tovrin_client.request(PROGRAM, "pause")
        agent.close()

    def test_request_fails_when_no_agent_listens(self):
        with self.assertRaises(OSError):
            tovrin_client.request(PROGRAM, "pause")

    def test_watch_hands_on_each_status_in_order_until_the_stream_ends(self):
        agent = self.agent(
            b'{"ok": true, "status": {"version": "1"}}\n{"ok": true}\n',
            b'{"ok": true, "sta',  # one status split over two writes
            b'tus": {"version": "2"}}\n',
        )
        statuses = []
        tovrin_client.watch_once(PROGRAM, statuses.append)
        agent.close()
        self.assertEqual(agent.requests, [{"command": "watch"}])
        self.assertEqual(statuses, [{"version": "1"}, {"version": "2"}])


class ReadLinesTest(unittest.TestCase):
    def test_a_line_over_the_limit_is_dropped_and_the_next_one_read(self):
        ours, theirs = socket.socketpair()
        with ours:
            with theirs:
                data = b"first\n" + b"x" * (tovrin_client.MAX_LINE + 70000) + b"\nlast\n"
                writer = threading.Thread(target=theirs.sendall, args=(data,))
                writer.start()
                lines = []
                for line in tovrin_client.read_lines(ours):
                    lines.append(line)
                    if line == b"last":
                        break
                writer.join()
        self.assertEqual(lines[0], b"first")
        self.assertEqual(lines[-1], b"last")
        self.assertTrue(all(len(line) <= tovrin_client.MAX_LINE for line in lines))


class SocketPathTest(unittest.TestCase):
    def test_runtime_folder_then_config_folder_then_home(self):
        cases = [
            ({"XDG_RUNTIME_DIR": "/run/u", "HOME": "/h"}, "/run/u/tovrin/control.sock"),
            ({"XDG_CONFIG_HOME": "/c", "HOME": "/h"}, "/c/tovrin/run/control.sock"),
            ({"HOME": "/h"}, "/h/.config/tovrin/run/control.sock"),
        ]
        for env, want in cases:
            with self.subTest(env=env), mock.patch.dict(os.environ, env, clear=True):
                self.assertEqual(tovrin_client.socket_path("tovrin"), want)


class StatusTest(unittest.TestCase):
    def test_summary_in_the_command_line_words(self):
        cases = [
            ({}, "Not reachable until it's added to an account"),
            ({"enrolled": "yes"}, "Not reachable until it's added to an account"),
            (
                {"enrolled": True, "session": {"active": True, "summary": "Viewed by a"}},
                "Viewed by a",
            ),
            ({"enrolled": True, "session": {}, "paused": True}, "A browser is connecting"),
            ({"enrolled": True, "paused": True, "online": True}, "Paused: browsers can't connect"),
            ({"enrolled": True, "desktop": {"problem": "No display"}}, "No display"),
            ({"enrolled": True, "online": True}, "Reachable from your browser"),
            ({"enrolled": True, "session": "gone"}, "Offline: reconnecting"),
        ]
        for status, want in cases:
            with self.subTest(status=status):
                self.assertEqual(tovrin_status.summary(status), want)

    def test_desktop_text(self):
        cases = [
            ({}, ""),
            ({"desktop": {"session": "x11", "display": ":0"}}, "X11 on :0"),
            (
                {"desktop": {"session": "x11", "display": ":1", "server": "Xvfb"}},
                "X11 on :1 (Xvfb)",
            ),
            ({"desktop": {"session": "x11", "display": 0}}, "x11"),
        ]
        for status, want in cases:
            with self.subTest(status=status):
                self.assertEqual(tovrin_status.desktop_text(status), want)


if __name__ == "__main__":
    unittest.main()
