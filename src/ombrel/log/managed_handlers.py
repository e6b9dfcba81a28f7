"""Log-handler manager.

In-package stand-in for the real manager: it offers the interface the
parallel runner uses and only records whether forked children's logs are
being gathered; it does not move or merge any log files.
"""

import contextlib
from collections.abc import Iterator


class TaskLog:
    """The log of the running task."""

    def __init__(self) -> None:
        # One entry per open block; list append and pop are atomic, so no
        # lock is needed (and none can be left held in a forked child).
        self._open_blocks: list[None] = []

    @property
    def consolidating(self) -> bool:
        """Whether some block is gathering the logs of forked children."""
        return bool(self._open_blocks)

    @contextlib.contextmanager
    def consolidate_next_forked_logfile(self) -> Iterator[None]:
        """Gather the logs of children forked inside the block into this log.

        Blocks may overlap (parallel calls started from several threads): the
        log is consolidating while any of them is open.
        """
        self._open_blocks.append(None)
        try:
            yield
        finally:
            self._open_blocks.pop()


tasklog = TaskLog()
