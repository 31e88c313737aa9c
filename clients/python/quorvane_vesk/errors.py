"""What a call to the vesk can raise. Every error is a VeskError; its text is str(error)."""

from typing import Any


class VeskError(Exception):
    """Anything that kept a call from giving a result."""


class OpError(VeskError):
    """The vesk answered the op with {"error": text}."""

    def __init__(self, op: str, text: str):
        super().__init__(text)
        self.op = op
        self.text = text


class DeadlineError(VeskError, TimeoutError):
    """The vesk gave no answer within the library's deadline (it never answers an op it does not know)."""


class ExitedError(VeskError):
    """The vesk process has ended: closed by this core, or on its own (returncode < 0 is the signal)."""

    def __init__(self, text: str, returncode: int | None, stderr: list[str]):
        super().__init__(text)
        self.returncode = returncode
        self.stderr = stderr


class RefusedError(VeskError):
    """The other core answered a send with {"ok": false, "text": ...}; raised only with check=True."""

    def __init__(self, result: dict[str, Any]):
        text = result.get("text")
        self.text = text if isinstance(text, str) else "refused"
        super().__init__(self.text)
        self.result = result
