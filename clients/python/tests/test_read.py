"""Reading stored records page by page. Skipped while the vesk binary does not answer "feed.read"."""

import asyncio
import json

from quorvane_vesk import OpError

from .support import VeskTest, knows_feed_read

KINDS = ("layout", "value", "type")


class Read(VeskTest):
    async def asyncSetUp(self):
        self.vesk = await self.start_vesk()
        if not await knows_feed_read(self.vesk):
            self.skipTest('this quorvane-vesk does not answer "feed.read" (no answer within 2 s)')

    async def append(self, vesk, m: str, count: int) -> list[dict]:
        """count records of vesk's own feed in m: kinds in turn, nodes n0 and n1 in turn, body {"i": i}."""
        appended = []
        for start in range(0, count, 50):  # in flight together, so they share a sync
            appended += await asyncio.gather(*(
                vesk.feed_append(m, KINDS[i % 3], f"n{i % 2}", {"i": i}) for i in range(start, min(start + 50, count))))
        return appended

    async def test_records_come_page_by_page_in_seq_order(self):
        appended = await self.append(self.vesk, "q", 250)
        pages, after = [], None
        while True:
            page = await self.vesk.feed_read("q", after=after, limit=100)
            pages.append(page)
            after = page["next"]
            if after is None:
                break
        self.assertEqual([len(page["records"]) for page in pages], [100, 100, 50])
        records = [record async for record in self.vesk.records("q", limit=100)]
        self.assertEqual(records, [record for page in pages for record in page["records"]])
        by_seq = {a["seq"]: a for a in appended}
        self.assertEqual([r["seq"] for r in records], list(range(1, 251)))
        previous = ""
        for record in records:
            i = record["seq"] - 1
            self.assertEqual(record["id"], by_seq[record["seq"]]["id"])
            self.assertEqual((record["by"], record["k"], record["node"], record["body"], record["prev"]),
                             (self.vesk.machine_id, KINDS[i % 3], f"n{i % 2}", {"i": i}, previous))
            self.assertEqual(json.loads(record["text"])["body"], {"i": i})
            self.assertRegex(record["sig"], "^[0-9a-f]{128}$")
            previous = record["id"]

    async def test_kind_and_node_narrow_what_is_read(self):
        await self.append(self.vesk, "q", 12)
        await self.append(self.vesk, "other", 3)
        cases = [
            ({}, list(range(1, 13))),
            ({"k": "value"}, [2, 5, 8, 11]),
            ({"k": "value", "node": "n1"}, [2, 8]),
            ({"k": "type", "node": "none"}, []),
        ]
        for narrowing, seqs in cases:
            with self.subTest(**narrowing):
                self.assertEqual([r["seq"] async for r in self.vesk.records("q", limit=3, **narrowing)], seqs)

    async def test_a_limit_out_of_range_is_an_error(self):
        for limit in (0, 1001):
            with self.subTest(limit=limit), self.assertRaises(OpError):
                await self.vesk.feed_read("q", limit=limit)

    async def test_feeds_come_one_after_another_and_feed_picks_one(self):
        source = await self.start_vesk(on_allow=lambda sender, m: True)
        await self.append(source, "q", 3)
        await self.append(self.vesk, "q", 2)
        await self.vesk.feed_follow("q", source.ready_ticket)

        async def copied():
            return (await self.vesk.feed_heads("q"))["heads"].get(source.machine_id) == 3

        await self.eventually(copied)
        records = [(r["by"], r["seq"]) async for r in self.vesk.records("q", limit=2)]
        feeds = [by for i, (by, _) in enumerate(records) if i == 0 or records[i - 1][0] != by]
        self.assertCountEqual(feeds, [source.machine_id, self.vesk.machine_id])
        for feed, count in ((source.machine_id, 3), (self.vesk.machine_id, 2)):
            self.assertEqual([seq for by, seq in records if by == feed], list(range(1, count + 1)))
            self.assertEqual([(r["by"], r["seq"]) async for r in self.vesk.records("q", feed=feed)],
                             [(feed, seq) for seq in range(1, count + 1)])
