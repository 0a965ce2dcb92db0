"""The agent's control socket as the Tovrin window uses it, without GTK.

One JSON request per line, one JSON answer per line, and a "watch" stream of statuses. The
window runs these calls on threads of its own and takes the results to its main loop.
"""

import json
import os
import socket
import subprocess
import time

# Lines longer than this from the agent are not statuses; the agent's own limit for requests.
MAX_LINE = 1 << 20


def socket_path(program):
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime:
        return os.path.join(runtime, program, "control.sock")
    config = os.environ.get("XDG_CONFIG_HOME", "") or os.path.join(
        os.environ.get("HOME", "") or os.path.expanduser("~"), ".config"
    )
    return os.path.join(config, program, "run", "control.sock")


def program_file(program):
    """The agent's program: beside this script in a build tree, else <prefix>/bin."""
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (
        os.path.join(here, program),
        os.path.normpath(os.path.join(here, "..", "..", "bin", program)),
    ):
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def dial(program, timeout=None):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(socket_path(program))
    except OSError:
        s.close()
        raise
    return s


def read_lines(sock):
    """Yields the lines the agent sends until it closes the connection."""
    buf = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            yield line
        if len(buf) > MAX_LINE:
            buf = b""  # not a status: drop it and resynchronise at the next newline


def parse_answer(line):
    """The answer on one line, or None when the line is not an answer object."""
    try:
        answer = json.loads(line.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None
    if not isinstance(answer, dict):
        return None
    status = answer.get("status")
    if status is not None and not isinstance(status, dict):
        return None
    return answer


def request(program, command, **fields):
    """Sends one request and returns the answer; raises OSError when the agent is gone."""
    req = {"command": command}
    req.update({k: v for k, v in fields.items() if v})
    with dial(program, timeout=10) as s:
        s.sendall(json.dumps(req).encode("utf-8") + b"\n")
        for line in read_lines(s):
            answer = parse_answer(line)
            if answer is not None:
                return answer
    raise OSError("Tovrin stopped.")


def watch_once(program, on_status):
    """Follows the status stream until it ends; on_status gets each status."""
    try:
        with dial(program) as s:
            s.sendall(b'{"command":"watch"}\n')
            for line in read_lines(s):
                answer = parse_answer(line)
                if answer is not None and answer.get("status") is not None:
                    on_status(answer["status"])
    except OSError:
        pass


def watch(program, on_status, on_lost):
    """Follows the status stream for ever, calling on_lost whenever it ends, and reconnects."""
    while True:
        watch_once(program, on_status)
        on_lost()
        time.sleep(0.5)


def start_agent(program):
    """Starts "run" in a session of its own, as the command line does; True when it answers."""
    path = program_file(program)
    if path is None:
        return False
    try:
        subprocess.Popen(
            [path, "run"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
    except OSError:
        return False
    for _ in range(50):
        time.sleep(0.1)
        try:
            dial(program, timeout=1).close()
            return True
        except OSError:
            pass
    return False
