"""One vesk: each op's result and its error, the library's own deadline, answers matched by id."""

import asyncio

from quorvane_vesk import DeadlineError, OpError

from .support import VeskTest


class Ops(VeskTest):
    async def asyncSetUp(self):
        self.vesk = await self.start_vesk()

    async def test_ticket_names_this_machine(self):
        self.assertRegex(self.vesk.machine_id, "^[0-9a-f]{64}$")
        answer = await self.vesk.ticket()
        self.assertEqual(answer["id"], self.vesk.machine_id)
        self.assertTrue(answer["ticket"].startswith("endpoint"))

    async def test_appended_records_show_in_heads_and_status(self):
        vesk = self.vesk
        self.assertEqual(await vesk.feed_heads("q"), {"heads": {}})
        first = await vesk.feed_append("q", "value", "n", {"b": 1, "a": [2]})
        second = await vesk.feed_append("q", "layout", "n", None)
        self.assertEqual((first["seq"], second["seq"]), (1, 2))
        self.assertRegex(first["id"], "^[0-9a-f]{64}$")
        self.assertIsInstance(first["at"], float)
        self.assertEqual(await vesk.feed_heads("q"), {"heads": {vesk.machine_id: 2}})
        self.assertEqual(await vesk.feed_status(), {"following": {}, "key": vesk.machine_id, "records": 2})

    async def test_follow_shows_in_status_until_unfollowed(self):
        other = await self.start_vesk()
        self.assertEqual(await self.vesk.feed_follow("q", other.ready_ticket), {"peer": other.machine_id})
        following = (await self.vesk.feed_status())["following"]
        self.assertEqual((following["q"]["peer"], following["q"]["ticket"]), (other.machine_id, other.ready_ticket))
        self.assertEqual(await self.vesk.feed_unfollow("q"), {"ok": True})
        self.assertEqual((await self.vesk.feed_status())["following"], {})

    async def test_an_error_answer_is_raised_with_the_vesk_text(self):
        cases = [
            ("feed.append", lambda v: v.feed_append("q", "other", "n", 1), "no record kind other"),
            ("feed.follow", lambda v: v.feed_follow("q", "not a ticket"), "that is not a ticket"),
            ("send", lambda v: v.send("not a ticket", {"x": 1}),
             "the other machine did not answer: that is not a ticket"),
        ]
        for op, call, text in cases:
            with self.subTest(op):
                with self.assertRaises(OpError) as caught:
                    await call(self.vesk)
                self.assertEqual((caught.exception.op, str(caught.exception)), (op, text))
        self.assertEqual(await self.vesk.feed_heads("q"), {"heads": {}})

    async def test_an_op_the_vesk_does_not_know_ends_at_the_deadline(self):
        loop = asyncio.get_running_loop()
        started = loop.time()
        with self.assertRaises(DeadlineError) as caught:
            await self.vesk.call("no.such.op", deadline=0.5)
        self.assertEqual(str(caught.exception), 'the vesk did not answer "no.such.op" within 0.5 s')
        self.assertLess(loop.time() - started, 5)
        self.assertEqual((await self.vesk.ticket())["id"], self.vesk.machine_id)

    async def test_answers_that_come_out_of_order_reach_their_own_calls(self):
        # "net.status" and "send" are answered from tasks of their own, after the ops written behind them.
        vesk = self.vesk
        results = await asyncio.gather(
            vesk.net_status(), vesk.send("x", 1), vesk.feed_status(), vesk.ticket(), vesk.feed_heads("q"),
            vesk.feed_append("q", "type", "t", "v"), vesk.net_status(), return_exceptions=True)
        self.assertEqual(results[0], {"machines": {}})
        self.assertIsInstance(results[1], OpError)
        self.assertEqual(results[2]["key"], vesk.machine_id)
        self.assertEqual(results[3]["id"], vesk.machine_id)
        self.assertEqual(results[4], {"heads": {}})
        self.assertEqual(results[5]["seq"], 1)
        self.assertEqual(results[6], {"machines": {}})
