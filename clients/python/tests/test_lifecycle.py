"""Starting a vesk, a vesk that ends on its own, and closing one."""

import asyncio
import os
import signal
from contextlib import contextmanager
from unittest import mock

from quorvane_vesk import ExitedError, Vesk, VeskError

from .support import LOOPBACK, VeskTest, stand_in


@contextmanager
def environment(**values):
    """os.environ with these variables set, or unset where None."""
    with mock.patch.dict(os.environ):
        for name, value in values.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        yield


class Lifecycle(VeskTest):
    async def test_the_binary_is_the_argument_else_the_environment_else_path(self):
        # Three stand-ins, each saying ready with an id that names where it was found.
        found = {where: stand_in(self.temp_dir(), where.ljust(64, "0")) for where in ("argument", "environment", "path")}
        on_path, in_env = str(found["path"].parent), str(found["environment"])
        home = self.temp_dir()
        cases = [
            ("argument", found["argument"], in_env),
            ("environment", None, in_env),
            ("path", None, None),
        ]
        for expected, binary, env in cases:
            with self.subTest(expected), environment(PATH=on_path, QUORVANE_VESK_BIN=env):
                vesk = await Vesk.start(home, binary=binary, log=None)
                self.assertEqual(vesk.machine_id, expected.ljust(64, "0"))
                self.assertEqual(await vesk.close(), 0)
        with environment(PATH=str(self.temp_dir()), QUORVANE_VESK_BIN=None), self.assertRaises(VeskError) as caught:
            await Vesk.start(home)
        self.assertIn("QUORVANE_VESK_BIN", str(caught.exception))

    async def test_a_vesk_that_stops_at_start_up_raises_its_report(self):
        home = self.temp_dir()
        await self.start_vesk(home)
        with self.assertRaises(ExitedError) as caught:
            await Vesk.start(home, env=LOOPBACK, log=None)
        self.assertEqual(str(caught.exception), "the vesk exited with status 1: Error: another vesk is using this home")
        self.assertEqual(caught.exception.returncode, 1)

    async def test_a_vesk_killed_mid_call_fails_that_call_every_later_one_and_its_events(self):
        vesk = await self.start_vesk()
        events = vesk.feed_events()
        pending = asyncio.create_task(vesk.call("no.such.op", deadline=60))
        await asyncio.sleep(0.2)
        os.kill(vesk.pid, signal.SIGKILL)
        async with asyncio.timeout(10):
            with self.assertRaises(ExitedError) as caught:
                await pending
        self.assertEqual(str(caught.exception), "the vesk was ended by SIGKILL")
        self.assertEqual(vesk.returncode, -signal.SIGKILL)
        for later in (vesk.feed_heads("q"), vesk.send("x", 1), anext(events)):
            with self.assertRaises(ExitedError):
                await later

    async def test_close_ends_the_vesk_and_fails_pending_and_later_calls(self):
        vesk = await self.start_vesk()
        events = vesk.feed_events()
        pending = asyncio.create_task(vesk.call("no.such.op", deadline=60))
        await asyncio.sleep(0.2)
        self.assertEqual(await vesk.close(), 0)
        with self.assertRaises(ExitedError) as caught:
            await pending
        self.assertEqual(str(caught.exception), "the vesk was closed")
        with self.assertRaises(ExitedError):
            await vesk.ticket()
        self.assertEqual([event async for event in events], [])
        self.assertEqual(await vesk.close(), 0)

    async def test_close_kills_a_vesk_that_outlives_the_limit(self):
        binary = stand_in(self.temp_dir(), "0" * 64, ignores_end_of_input=True)
        vesk = await self.start_vesk(binary=binary)
        loop = asyncio.get_running_loop()
        started = loop.time()
        self.assertEqual(await vesk.close(limit=0.5), -signal.SIGKILL)
        self.assertLess(loop.time() - started, 5)
