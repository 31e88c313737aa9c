"""What the tests share: a vesk on a temp home that the test closes, loopback only, waits with a limit."""

import asyncio
import os
import stat
import tempfile
import unittest
from pathlib import Path

from quorvane_vesk import DeadlineError, OpError, Vesk

# Two vesks on one machine reach each other directly, with no relay.
LOOPBACK = {"QUORVANE_VESK_RELAY": "0"}


class VeskTest(unittest.IsolatedAsyncioTestCase):
    def temp_dir(self) -> Path:
        return Path(self.enterContext(tempfile.TemporaryDirectory(prefix="vesk-test-")))

    async def start_vesk(self, home: Path | None = None, **options) -> Vesk:
        """A vesk (the one named by QUORVANE_VESK_BIN, else on PATH) on its own temp home."""
        vesk = await Vesk.start(home or self.temp_dir(), env=LOOPBACK, log=None, **options)
        self.addAsyncCleanup(vesk.close)
        return vesk

    async def eventually(self, probe, limit: float = 20.0):
        """Calls the coroutine function probe every 100 ms until it returns something true."""
        async with asyncio.timeout(limit):
            while not (value := await probe()):
                await asyncio.sleep(0.1)
        return value


def stand_in(folder: Path, machine_id: str, *, ignores_end_of_input: bool = False) -> Path:
    """A program that says ready as a vesk would, then ends at the end of its input (or never)."""
    path = folder / "quorvane-vesk"
    rest = "exec /bin/sleep 600" if ignores_end_of_input else "exec /bin/cat >/dev/null"
    path.write_text(f"#!/bin/sh\necho '{{\"id\":\"{machine_id}\",\"op\":\"ready\",\"ticket\":\"endpointx\"}}'\n{rest}\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


_knows_feed_read: dict[str, bool] = {}


async def knows_feed_read(vesk: Vesk) -> bool:
    """Whether this vesk binary answers "feed.read": it answers no op it does not know."""
    binary = os.environ.get("QUORVANE_VESK_BIN", "")
    if binary not in _knows_feed_read:
        try:
            await vesk.call("feed.read", {"m": ""}, deadline=2)
            _knows_feed_read[binary] = True
        except OpError:
            _knows_feed_read[binary] = True
        except DeadlineError:
            _knows_feed_read[binary] = False
    return _knows_feed_read[binary]
