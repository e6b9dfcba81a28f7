"""Processes as /proc shows them: a pid may name another process later, so a
process is known by its pid and start time."""


def stat_of(pid):
    """(state, start time) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return None
    return fields[0], fields[19]


def running(pid, started):
    """Whether the process that started at `started` still runs: one that has
    ended stays a zombie until its parent (or new parent) collects it."""
    now = stat_of(pid)
    return now is not None and now[1] == started and now[0] not in "ZXx"
