"""The agent's status as the Tovrin window shows it, without GTK: typed fields that are absent
or of another type read as empty, and the one-line summaries in the command line's words."""


def str_field(obj, key):
    value = obj.get(key) if isinstance(obj, dict) else None
    return value if isinstance(value, str) else ""


def bool_field(obj, key):
    value = obj.get(key) if isinstance(obj, dict) else None
    return value if isinstance(value, bool) else False


def obj_field(obj, key):
    value = obj.get(key) if isinstance(obj, dict) else None
    return value if isinstance(value, dict) else None


def summary(status):
    """The one-line state, in the command line's status report words."""
    if not bool_field(status, "enrolled"):
        return "Not reachable until it's added to an account"
    session = obj_field(status, "session")
    if session is not None:
        if bool_field(session, "active"):
            return str_field(session, "summary")
        return "A browser is connecting"
    if bool_field(status, "paused"):
        return "Paused: browsers can't connect"
    problem = str_field(obj_field(status, "desktop"), "problem")
    if problem:
        return problem
    if bool_field(status, "online"):
        return "Reachable from your browser"
    return "Offline: reconnecting"


def desktop_text(status):
    desktop = obj_field(status, "desktop") or {}
    text = str_field(desktop, "session")
    display = str_field(desktop, "display")
    if display:
        text = text.upper() + " on " + display
    server = str_field(desktop, "server")
    if server:
        text += " (" + server + ")"
    return text
