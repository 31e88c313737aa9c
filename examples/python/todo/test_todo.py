"""The shared to-do list end to end: two vesks on loopback (QUORVANE_VESK_RELAY=0), the one
named by QUORVANE_VESK_BIN, else quorvane-vesk on PATH.

    QUORVANE_VESK_BIN=/path/to/quorvane-vesk python3 -m unittest -v test_todo
"""

import asyncio
import tempfile
import unittest

from todo import TodoList

LOOPBACK = {"QUORVANE_VESK_RELAY": "0"}


class SharedList(unittest.IsolatedAsyncioTestCase):
    async def open_list(self) -> TodoList:
        home = self.enterContext(tempfile.TemporaryDirectory(prefix="todo-test-"))
        todo = await TodoList.open(home, env=LOOPBACK, log=None)
        self.addAsyncCleanup(todo.vesk.close)
        return todo

    async def until(self, todo: TodoList, events, wanted) -> list[dict]:
        """todo's items once wanted(items) holds, looking again after each feed.new event."""
        async with asyncio.timeout(30):
            while not wanted(items := await todo.items()):
                await anext(events)
        return items

    async def test_b_follows_a_and_sees_its_items_added_and_ticked(self):
        a, b = await self.open_list(), await self.open_list()
        self.assertEqual([await a.add("milk"), await a.add("bread")], ["1", "2"])
        await b.add("call the plumber")
        a.allow(b.me)

        with b.vesk.feed_events() as events:
            self.assertEqual(await b.follow(a.vesk.ready_ticket), a.me)

            def texts(items):
                return {(item["by"], item["text"], item["done"]) for item in items}

            items = await self.until(b, events, lambda items: len(items) == 3)
            self.assertEqual(texts(items), {(a.me, "milk", False), (a.me, "bread", False),
                                            (b.me, "call the plumber", False)})

            await a.tick("2")
            items = await self.until(b, events, lambda items: (a.me, "bread", True) in texts(items))
            self.assertEqual(texts(items), {(a.me, "milk", False), (a.me, "bread", True),
                                            (b.me, "call the plumber", False)})

        # Ticking added a record, not an item: both lists number and order A's items as A does.
        self.assertEqual([(i["node"], i["text"]) for i in await a.items()], [("1", "milk"), ("2", "bread")])
        self.assertEqual([(i["node"], i["text"]) for i in items if i["by"] == a.me], [("1", "milk"), ("2", "bread")])
        # A follows no one, so it holds only its own items.
        self.assertEqual({item["by"] for item in await a.items()}, {a.me})

    async def test_a_machine_that_is_not_allowed_sees_nothing(self):
        a, b = await self.open_list(), await self.open_list()
        await a.add("milk")
        await b.follow(a.vesk.ready_ticket)

        async def refused():
            return (await b.vesk.feed_status())["following"]["todo"]["error"]

        async with asyncio.timeout(30):
            while not (error := await refused()):
                await asyncio.sleep(0.1)
        self.assertEqual(error, "this machine shares no such quorvane with you")
        self.assertEqual(await b.items(), [])


if __name__ == "__main__":
    unittest.main()
