"""Two vesks on loopback: a request from one core to the other, and a feed followed with or without permission."""

import asyncio

from quorvane_vesk import OpError, RefusedError

from .support import VeskTest

NOT_SHARED = "this machine shares no such quorvane with you"


class Requests(VeskTest):
    async def asyncSetUp(self):
        self.a = await self.start_vesk()
        self.b = await self.start_vesk()

    async def test_the_handler_gets_the_sender_the_parsed_body_and_the_signed_text(self):
        seen = []

        async def handler(request):
            seen.append(request)
            return {"ok": True, "sum": request.body["x"] + 1}

        self.b.on_request = handler
        self.assertEqual(await self.a.send(self.b.ready_ticket, {"x": 41, "a": [True, None]}), {"ok": True, "sum": 42})
        [request] = seen
        self.assertEqual(request.sender, self.a.machine_id)
        self.assertEqual(request.body, {"a": [True, None], "x": 41})
        self.assertEqual(request.text, '{"a":[true,null],"x":41}')
        self.assertRegex(request.sig, "^[0-9a-f]{128}$")
        self.assertRegex(request.id, "^in-[0-9]+$")

    async def test_a_request_the_core_cannot_answer_is_answered_with_a_refusal(self):
        def broken(request):
            raise RuntimeError("no such thing here")

        cases = [
            ("no handler", None, "this core takes no requests", False),
            ("a handler that raises", broken, "no such thing here", True),
            ("a result that is not JSON", lambda request: {1, 2}, "the core's answer is not JSON", True),
        ]
        for name, handler, text, logged in cases:
            with self.subTest(name):
                self.b.on_request = handler
                with self.assertLogs("quorvane_vesk", "ERROR") if logged else self.assertNoLogs("quorvane_vesk"):
                    result = await self.a.send(self.b.ready_ticket, {"q": 1})
                self.assertEqual(result, {"ok": False, "text": text})

    async def test_check_turns_a_refusal_into_an_error_that_keeps_the_result(self):
        self.b.on_request = lambda request: {"ok": False, "text": "not today", "code": 7}
        with self.assertRaises(RefusedError) as caught:
            await self.a.send(self.b.ready_ticket, 1, check=True)
        self.assertEqual(str(caught.exception), "not today")
        self.assertEqual(caught.exception.result, {"code": 7, "ok": False, "text": "not today"})

    async def test_a_send_ends_at_its_own_timeout_when_the_other_core_is_slow(self):
        release = asyncio.Event()

        async def slow(request):
            await release.wait()
            return "late"

        self.b.on_request = slow
        loop = asyncio.get_running_loop()
        started = loop.time()
        with self.assertRaises(OpError) as caught:
            await self.a.send(self.b.ready_ticket, 1, timeout=0.5)
        self.assertEqual(str(caught.exception), "the other machine did not answer: the other machine did not answer in time")
        self.assertLess(loop.time() - started, 5)
        release.set()


class Feeds(VeskTest):
    async def asyncSetUp(self):
        self.a = await self.start_vesk()
        self.b = await self.start_vesk()

    async def test_a_machine_the_core_allows_gets_the_records_and_the_follower_hears_of_them(self):
        asked = []

        async def allow(sender, m):
            asked.append((sender, m))
            return True

        self.a.on_allow = allow
        for i in range(3):
            await self.a.feed_append("q", "value", f"n{i}", {"i": i})
        label = f"{self.a.machine_id}:q"
        with self.b.feed_events() as events:
            self.assertEqual(await self.b.feed_follow("q", self.a.ready_ticket), {"peer": self.a.machine_id})
            got = {}
            async with asyncio.timeout(20):
                async for event in events:
                    self.assertEqual(event["m"], "q")
                    got.update(event["feeds"])
                    if got.get(label) == 3:
                        break
        self.assertEqual(asked, [(self.b.machine_id, "q")])
        self.assertEqual(await self.b.feed_heads("q"), {"heads": {self.a.machine_id: 3}})

    async def test_a_machine_the_core_does_not_allow_gets_nothing(self):
        def broken(sender, m):
            raise RuntimeError("no idea")

        cases = [
            ("no permission handler", None, False),
            ("a handler that says no", lambda sender, m: False, False),
            ("a handler that says something other than True", lambda sender, m: "yes", False),
            ("a handler that raises", broken, True),
        ]
        for i, (name, handler, logged) in enumerate(cases):
            with self.subTest(name):
                m = f"q{i}"  # the vesk keeps each decision for a machine and quorvane for 60 s
                self.a.on_allow = handler
                await self.a.feed_append(m, "value", "n", i)
                with self.assertLogs("quorvane_vesk", "ERROR") if logged else self.assertNoLogs("quorvane_vesk"):
                    await self.b.feed_follow(m, self.a.ready_ticket)

                    async def refused():
                        following = (await self.b.feed_status())["following"][m]
                        return following if following["error"] else None

                    following = await self.eventually(refused)
                self.assertEqual((following["error"], following["connected"], following["got"]), (NOT_SHARED, False, 0))
                self.assertEqual(await self.b.feed_heads(m), {"heads": {}})
