"""Log-handler manager.

In-package stand-in for the real manager: it offers the interface the
parallel runner uses and only records whether forked children's logs are
being gathered; it does not move or merge any log files.
"""

import contextlib


class TaskLog:
    """The log of the running task."""

    def __init__(self):
        self.consolidating = False

    @contextlib.contextmanager
    def consolidate_next_forked_logfile(self):
        """Gather the logs of children forked inside the block into this log."""
        previous = self.consolidating
        self.consolidating = True
        try:
            yield
        finally:
            self.consolidating = previous


tasklog = TaskLog()
