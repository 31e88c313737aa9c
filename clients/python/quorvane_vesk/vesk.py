"""A core's side of one vesk: starts the process, calls its ops, answers its questions.

A Vesk owns one child process and its three pipes, on the event loop that started it.
Answers are matched to calls by id, so calls may run side by side; "request" lines are
answered in tasks of their own, and "feed.new" lines go to every open FeedEvents.
"""

import asyncio
import inspect
import json
import logging
import math
import os
import shutil
import signal
import sys
from collections import deque
from dataclasses import dataclass
from typing import Any, AsyncIterator, Awaitable, Callable, Mapping, TypedDict

from .errors import DeadlineError, ExitedError, OpError, RefusedError, VeskError

LOCAL_DEADLINE = 30.0  # seconds the library waits for the answer to any op but "send"
SEND_MARGIN = 60.0  # added to a send's own timeout: the dial (10 s) and the write (30 s) come before it
CLOSE_LIMIT = 5.0  # seconds close() waits for the vesk to end before it kills it
STDERR_TAIL = 20  # lines of the vesk's log that an ExitedError carries
_LINE_LIMIT = 1 << 31  # a line may hold a whole page of records

log = logging.getLogger("quorvane_vesk")


class TicketResult(TypedDict):
    id: str
    ticket: str


class Appended(TypedDict):
    at: float | None
    id: str
    seq: int


class Heads(TypedDict):
    heads: dict[str, int]  # feed id -> highest seq stored


class Peer(TypedDict):
    peer: str


class Following(TypedDict):
    connected: bool
    error: str
    got: int
    last: float | None
    peer: str
    ticket: str


class FeedStatus(TypedDict):
    following: dict[str, Following]  # quorvane -> its follower
    key: str
    records: int


class NetPath(TypedDict):
    address: str
    path: str  # "direct" or "relay"
    punch_failure: str | None
    rtt: float


class NetStatus(TypedDict):
    machines: dict[str, NetPath]


class FeedRecord(TypedDict):
    at: float
    body: Any
    by: str
    id: str
    k: str
    node: str
    prev: str
    seq: int
    sig: str
    text: str


class Page(TypedDict):
    records: list[FeedRecord]
    next: str | None  # the cursor for the next page; None after the last


class FeedNew(TypedDict):
    bad: int
    feeds: dict[str, int]  # "<feed id>:<m>" -> highest seq now stored
    m: str
    op: str
    took: int


@dataclass(frozen=True)
class Request:
    """Another machine's request, as the request handler gets it."""

    id: str  # the vesk's ask id ("in-N"); the library answers it
    sender: str  # the machine id that signed the request
    body: Any  # the parsed body
    text: str  # the body's JSON text, exactly as signed
    sig: str


RequestHandler = Callable[[Request], Any | Awaitable[Any]]
AllowHandler = Callable[[str, str], bool | Awaitable[bool]]


def find_binary(binary: str | os.PathLike | None = None) -> str:
    """The vesk program: the argument, else $QUORVANE_VESK_BIN, else quorvane-vesk on PATH."""
    path = binary or os.environ.get("QUORVANE_VESK_BIN") or shutil.which("quorvane-vesk")
    if not path:
        raise VeskError("quorvane-vesk not found: pass binary=..., set QUORVANE_VESK_BIN or put it on PATH")
    return os.fspath(path)


def _to_stderr(line: str) -> None:
    print(line, file=sys.stderr)


def _line(value: Any) -> bytes:
    # Raises TypeError or ValueError for what JSON cannot hold, before anything is written.
    return (json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":")) + "\n").encode()


def _refusal(text: str) -> dict[str, Any]:
    return {"ok": False, "text": text}


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


async def _settle(value: Any) -> Any:
    return await value if inspect.isawaitable(value) else value


class Vesk:
    """One running vesk. Make it with `await Vesk.start(home)`; end it with `await vesk.close()`.

    on_request answers other machines' requests (a refusal when unset); on_allow decides
    whether a machine may read a quorvane (refused unless it returns True).
    """

    def __init__(self, proc: asyncio.subprocess.Process, log_line: Callable[[str], None] | None):
        self.machine_id = ""  # from the "ready" line
        self.ready_ticket = ""  # from the "ready" line; ticket() computes a fresh one
        self.deadline = LOCAL_DEADLINE
        self.on_request: RequestHandler | None = None
        self.on_allow: AllowHandler | None = None
        self._proc = proc
        self._log_line = log_line
        self._stderr: deque[str] = deque(maxlen=STDERR_TAIL)
        self._pending: dict[int, tuple[str, asyncio.Future]] = {}
        self._last_id = 0
        self._subscriptions: set[FeedEvents] = set()
        self._handlers: set[asyncio.Task] = set()
        self._closing = False
        self._end: tuple[str, int | None] | None = None  # why and how the vesk ended, once it has
        self._stop_task: asyncio.Task | None = None
        self._stdout_task: asyncio.Task | None = None
        self._stderr_task = asyncio.create_task(self._read_stderr())

    @classmethod
    async def start(
        cls,
        home: str | os.PathLike,
        *,
        binary: str | os.PathLike | None = None,
        env: Mapping[str, str] | None = None,
        on_request: RequestHandler | None = None,
        on_allow: AllowHandler | None = None,
        log: Callable[[str], None] | None = _to_stderr,
        ready_deadline: float = LOCAL_DEADLINE,
    ) -> "Vesk":
        """Starts `quorvane-vesk home` with env added to this process's environment and waits for "ready".

        Each line the vesk logs goes to log (this process's stderr by default; None drops it).
        Raises ExitedError when the vesk stops at start-up, DeadlineError when it is not ready in time.
        """
        path = find_binary(binary)
        try:
            proc = await asyncio.create_subprocess_exec(
                path, os.fspath(home),
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                env={**os.environ, **(env or {})}, limit=_LINE_LIMIT)
        except OSError as e:
            raise VeskError(f"cannot start {path}: {e.strerror or e}") from e
        vesk = cls(proc, log)
        vesk.on_request, vesk.on_allow = on_request, on_allow
        try:
            await vesk._await_ready(ready_deadline)
        except BaseException:
            await vesk.close(limit=0)
            raise
        return vesk

    @property
    def pid(self) -> int:
        return self._proc.pid

    @property
    def returncode(self) -> int | None:
        """The exit status once the vesk has ended (negative: the signal that ended it), else None."""
        return self._proc.returncode

    async def __aenter__(self) -> "Vesk":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    # The ops, one helper each. Every helper raises OpError with the vesk's text, DeadlineError
    # when no answer came in time, and ExitedError once the vesk has ended.

    async def call(self, op: str, members: Mapping[str, Any] | None = None, *, deadline: float | None = None) -> Any:
        """Writes {"id", "op", **members} and returns the answer's result, waiting at most deadline seconds."""
        if self._end or self._closing:
            raise self._exited_error()
        deadline = self.deadline if deadline is None else deadline
        self._last_id += 1
        call_id = self._last_id
        line = _line({**(members or {}), "id": call_id, "op": op})
        answer = asyncio.get_running_loop().create_future()
        self._pending[call_id] = (op, answer)
        try:
            async with asyncio.timeout(deadline):
                try:
                    self._proc.stdin.write(line)
                    await self._proc.stdin.drain()
                except (ConnectionError, RuntimeError):
                    pass  # the vesk has gone: its end fails this call
                return await answer
        except TimeoutError:
            raise DeadlineError(f'the vesk did not answer "{op}" within {deadline:g} s') from None
        finally:
            self._pending.pop(call_id, None)

    async def send(self, ticket: str, body: Any, *, timeout: float = 30.0, check: bool = False) -> Any:
        """Carries body to the machine the ticket names and returns its core's result.

        timeout is the vesk's wait for the answer, in seconds (0 to 86,400); the library waits
        that long plus SEND_MARGIN. With check=True a result {"ok": false, ...} raises RefusedError.
        """
        # The vesk takes a timeout that is not a finite number as 30, and holds it to 0..86,400.
        number = isinstance(timeout, (int, float)) and not isinstance(timeout, bool) and math.isfinite(timeout)
        deadline = (min(max(timeout, 0.0), 86400.0) if number else 30.0) + SEND_MARGIN
        result = await self.call("send", {"ticket": ticket, "body": body, "timeout": timeout}, deadline=deadline)
        if check and isinstance(result, dict) and result.get("ok") is False:
            raise RefusedError(result)
        return result

    async def ticket(self) -> TicketResult:
        return await self.call("ticket")

    async def feed_append(self, m: str, k: str, node: str, body: Any) -> Appended:
        """Signs and stores the next record of this machine's feed in m (k: "layout", "value" or "type")."""
        return await self.call("feed.append", {"m": m, "k": k, "node": node, "body": body})

    async def feed_heads(self, m: str) -> Heads:
        return await self.call("feed.heads", {"m": m})

    async def feed_follow(self, m: str, ticket: str) -> Peer:
        return await self.call("feed.follow", {"m": m, "ticket": ticket})

    async def feed_unfollow(self, m: str) -> dict[str, bool]:
        return await self.call("feed.unfollow", {"m": m})

    async def feed_status(self) -> FeedStatus:
        return await self.call("feed.status")

    async def net_status(self) -> NetStatus:
        return await self.call("net.status")

    async def feed_read(self, m: str, *, k: str | None = None, node: str | None = None, feed: str | None = None,
                        after: str | None = None, limit: int | None = None) -> Page:
        """One page of stored records of m, in feed-then-seq order; pass the page's "next" as after."""
        members = {"m": m, "k": k, "node": node, "feed": feed, "after": after, "limit": limit}
        return await self.call("feed.read", {name: v for name, v in members.items() if v is not None})

    async def records(self, m: str, *, k: str | None = None, node: str | None = None, feed: str | None = None,
                      limit: int | None = None) -> AsyncIterator[FeedRecord]:
        """Every stored record of m that matches, fetched page by page (limit records a page)."""
        after = None
        while True:
            page = await self.feed_read(m, k=k, node=node, feed=feed, after=after, limit=limit)
            for record in page["records"]:
                yield record
            after = page["next"]
            if after is None:
                return

    def feed_events(self) -> "FeedEvents":
        """The "feed.new" events from now on, to read with `async for`; close() it when done."""
        return FeedEvents(self)

    async def close(self, limit: float = CLOSE_LIMIT) -> int:
        """Closes the vesk's input, waits up to limit seconds for it to end, then kills it by its pid.

        Pending and later calls fail with ExitedError. Returns the exit status.
        """
        if self._stop_task is None:
            self._stop_task = asyncio.create_task(self._stop(limit))
        return await asyncio.shield(self._stop_task)

    # Inside.

    async def _stop(self, limit: float) -> int:
        self._closing = True
        self._proc.stdin.close()
        try:
            await asyncio.wait_for(self._proc.wait(), limit)
        except TimeoutError:
            if self._proc.returncode is None:
                try:
                    os.kill(self._proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass  # ended meanwhile
            await self._proc.wait()
        if self._stdout_task:
            await self._stdout_task
        elif not self._end:
            await self._finish()
        for task in self._handlers:
            task.cancel()
        await asyncio.gather(*self._handlers, return_exceptions=True)
        return self._proc.returncode

    async def _await_ready(self, deadline: float) -> None:
        try:
            async with asyncio.timeout(deadline):
                line = await self._proc.stdout.readline()
        except TimeoutError:
            raise DeadlineError(f"the vesk was not ready within {deadline:g} s") from None
        if not line:
            await self._finish()
            raise self._exited_error()
        try:
            ready = json.loads(line)
            if ready["op"] != "ready":
                raise ValueError
            self.machine_id, self.ready_ticket = ready["id"], ready["ticket"]
        except (ValueError, KeyError, TypeError):
            raise VeskError(f"the vesk's first line is not its ready line: {line[:200]!r}") from None
        self._stdout_task = asyncio.create_task(self._read_stdout())

    async def _read_stdout(self) -> None:
        while line := await self._proc.stdout.readline():
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if isinstance(message, dict):
                self._route(message)
        await self._finish()

    def _route(self, message: dict[str, Any]) -> None:
        op = message.get("op")
        if op is None:  # an answer to one of our calls
            call_id = message.get("id")
            entry = self._pending.pop(call_id, None) if type(call_id) is int else None
            if entry and not entry[1].done():
                if "error" in message:
                    entry[1].set_exception(OpError(entry[0], str(message["error"])))
                else:
                    entry[1].set_result(message.get("result"))
        elif op == "request":
            task = asyncio.create_task(self._answer(message))
            self._handlers.add(task)
            task.add_done_callback(self._handlers.discard)
        elif op == "feed.new":
            for events in self._subscriptions:
                events._queue.put_nowait(message)

    async def _answer(self, message: dict[str, Any]) -> None:
        ask_id = message.get("id")
        result = await self._decide(message)
        try:
            line = _line({"id": ask_id, "result": result})
        except (TypeError, ValueError) as e:
            log.error("the request handler's result is not JSON: %s", e)
            line = _line({"id": ask_id, "result": _refusal("the core's answer is not JSON")})
        if not (self._end or self._closing):
            try:
                self._proc.stdin.write(line)
                await self._proc.stdin.drain()
            except (ConnectionError, RuntimeError):
                pass

    async def _decide(self, message: dict[str, Any]) -> Any:
        text, sender, sig = message.get("body"), message.get("from"), message.get("sig")
        try:
            body = json.loads(text)
        except (TypeError, ValueError):
            return _refusal("the request is not JSON")
        # The vesk's own question, unsigned: may sender read quorvane m? Only True allows.
        if sig == "" and isinstance(body, dict) and body.get("op") == "feed.allow":
            try:
                allowed = self.on_allow is not None and await _settle(self.on_allow(sender, body.get("quorvane")))
            except Exception:
                log.exception("the permission handler failed; %s is refused", sender)
                allowed = False
            return {"ok": True} if allowed is True else _refusal("not allowed")
        if self.on_request is None:
            return _refusal("this core takes no requests")
        try:
            return await _settle(self.on_request(Request(message.get("id"), sender, body, text, sig)))
        except Exception as e:
            log.exception("the request handler failed")
            return _refusal(str(e) or type(e).__name__)

    async def _read_stderr(self) -> None:
        while line := await self._proc.stderr.readline():
            text = line.decode("utf-8", "replace").rstrip("\n")
            self._stderr.append(text)
            if self._log_line:
                try:
                    self._log_line(text)
                except Exception:
                    log.exception("the log callback failed")

    async def _finish(self) -> None:
        """The vesk's output has ended: note how it ended, fail the pending calls, end the event streams."""
        returncode = await self._proc.wait()
        try:
            await asyncio.wait_for(asyncio.shield(self._stderr_task), 2)
        except TimeoutError:
            pass
        if self._closing:
            text = "the vesk was closed"
        elif returncode < 0:
            text = f"the vesk was ended by {_signal_name(-returncode)}"
        else:
            text = f"the vesk exited with status {returncode}"
            report = [line for line in self._stderr if line.startswith("Error: ")]
            if report:
                text += ": " + report[-1]
        self._end = (text, returncode)
        for _, answer in self._pending.values():
            if not answer.done():
                answer.set_exception(self._exited_error())
        self._pending.clear()
        for events in self._subscriptions:
            events._queue.put_nowait(_END)
        self._subscriptions.clear()

    def _exited_error(self) -> ExitedError:
        text, returncode = self._end or ("the vesk was closed", None)
        return ExitedError(text, returncode, list(self._stderr))


_END = object()


class FeedEvents:
    """The "feed.new" events that arrive while it is open.

    Iteration ends after close() of this or of the vesk, and raises ExitedError when the
    vesk ended on its own.
    """

    def __init__(self, vesk: Vesk):
        self._vesk = vesk
        self._queue: asyncio.Queue = asyncio.Queue()
        if vesk._end or vesk._closing:
            self._queue.put_nowait(_END)
        else:
            vesk._subscriptions.add(self)

    def __aiter__(self) -> "FeedEvents":
        return self

    async def __anext__(self) -> FeedNew:
        item = await self._queue.get()
        if item is not _END:
            return item
        self._queue.put_nowait(_END)
        if self._vesk._end and not self._vesk._closing:
            raise self._vesk._exited_error()
        raise StopAsyncIteration

    def close(self) -> None:
        self._vesk._subscriptions.discard(self)
        self._queue.put_nowait(_END)

    def __enter__(self) -> "FeedEvents":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
