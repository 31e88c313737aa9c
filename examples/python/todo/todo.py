"""A to-do list shared between machines, on quorvane-vesk.

Each machine writes its own items to its own feed in the quorvane "todo": one "value"
record per change of an item, with the item's number as the node and {"text", "done"}
as the body, so the newest record of a node is the item as it stands. Following another
machine copies its records here, and "feed.read" lists every feed held here at once.

    python3 todo.py HOME

then type one command a line: add TEXT, tick N, list, allow MACHINE_ID, follow TICKET, quit.
"""

import asyncio
import sys
from pathlib import Path

try:
    from quorvane_vesk import Vesk
except ImportError:  # not installed: the client library of this repository
    sys.path.append(str(Path(__file__).resolve().parents[3] / "clients" / "python"))
    from quorvane_vesk import Vesk

M = "todo"  # the quorvane every to-do list meets in


class TodoList:
    """This machine's items and those of the machines it follows, on one vesk."""

    def __init__(self, vesk: Vesk):
        self.vesk = vesk
        self.me = vesk.machine_id
        self.allowed: set[str] = set()  # machines that may read this machine's items
        vesk.on_allow = lambda machine_id, m: m == M and machine_id in self.allowed

    @classmethod
    async def open(cls, home, **options) -> "TodoList":
        return cls(await Vesk.start(home, **options))

    async def items(self) -> list[dict]:
        """Every item held here, as its newest record says, oldest item first."""
        items = {}
        async for record in self.vesk.records(M, k="value"):  # feed by feed, each in seq order
            body = record["body"]
            if isinstance(body, dict) and isinstance(body.get("text"), str):
                item = items.setdefault((record["by"], record["node"]), {"added": record["at"]})
                item.update(by=record["by"], node=record["node"], text=body["text"], done=body.get("done") is True)
        return sorted(items.values(), key=lambda item: item["added"])

    async def add(self, text: str) -> str:
        """Adds an item to this machine's list; returns its number."""
        mine = {r["node"] async for r in self.vesk.records(M, k="value", feed=self.me)}
        node = str(len(mine) + 1)
        await self.vesk.feed_append(M, "value", node, {"text": text, "done": False})
        return node

    async def tick(self, node: str) -> None:
        """Marks this machine's item `node` done."""
        versions = [r async for r in self.vesk.records(M, k="value", node=node, feed=self.me)]
        if not versions:
            raise ValueError(f"no item {node} of mine")
        await self.vesk.feed_append(M, "value", node, {"text": versions[-1]["body"]["text"], "done": True})

    def allow(self, machine_id: str) -> None:
        """Lets that machine read this machine's items. Allow before it follows: the vesk keeps a no for 60 s."""
        self.allowed.add(machine_id)

    async def follow(self, ticket: str) -> str:
        """Copies the items of the machine the ticket names (once its core allows); returns its id."""
        return (await self.vesk.feed_follow(M, ticket))["peer"]


def show(todo: TodoList, items: list[dict]) -> None:
    for item in items:
        who = "me" if item["by"] == todo.me else item["by"][:8]
        print(f"  [{'x' if item['done'] else ' '}] {item['text']}  ({who} #{item['node']})")


async def main(home: str) -> None:
    todo = await TodoList.open(home)
    async with todo.vesk:
        print(f"I am {todo.me}\nmy ticket: {todo.vesk.ready_ticket}")

        async def watch():  # other machines' changes, as they arrive
            with todo.vesk.feed_events() as events:
                async for event in events:
                    print(f"-- {event['took']} new record(s)")
                    show(todo, await todo.items())

        watcher = asyncio.create_task(watch())
        while line := await asyncio.to_thread(sys.stdin.readline):
            command, _, argument = line.strip().partition(" ")
            try:
                if command == "add":
                    print(f"added #{await todo.add(argument)}")
                elif command == "tick":
                    await todo.tick(argument)
                    print(f"ticked #{argument}")
                elif command == "list":
                    show(todo, await todo.items())
                elif command == "allow":
                    todo.allow(argument)
                elif command == "follow":
                    print(f"following {await todo.follow(argument)}")
                elif command == "quit":
                    break
                elif command:
                    print("add TEXT | tick N | list | allow MACHINE_ID | follow TICKET | quit")
            except Exception as error:
                print(f"error: {error}")
        watcher.cancel()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: todo.py HOME")
    asyncio.run(main(sys.argv[1]))
