"""Signals that end test steps."""


class TerminateStepSignal(BaseException):
    """Raised by test code to terminate the current step."""


class TrelmoStepFailedSignal(Exception):
    """Raised in the parent when a child step ended by TerminateStepSignal."""

    def __init__(self, failure: object) -> None:
        super().__init__(failure)
        self.failure = failure
