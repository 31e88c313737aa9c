// Two vesks on loopback: a request from one core to the other, and a feed followed with or without permission.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { OpError, RefusedError } from '../index.js';
import { eventually, fixture } from './support.js';

const NOT_SHARED = 'this machine shares no such quorvane with you';

async function twoVesks(t) {
  const f = fixture(t);
  return { a: await f.startVesk(), b: await f.startVesk() };
}

describe('requests between two machines', { timeout: 60_000 }, () => {
  it('gives the handler the sender, the parsed body and the signed text', async (t) => {
    const { a, b } = await twoVesks(t);
    const seen = [];
    b.onRequest = async (request) => {
      seen.push(request);
      return { ok: true, sum: request.body.x + 1 };
    };
    assert.deepEqual(await a.send(b.readyTicket, { x: 41, a: [true, null] }), { ok: true, sum: 42 });
    assert.equal(seen.length, 1);
    const [request] = seen;
    assert.equal(request.sender, a.machineId);
    assert.deepEqual(request.body, { a: [true, null], x: 41 });
    assert.equal(request.text, '{"a":[true,null],"x":41}');
    assert.match(request.sig, /^[0-9a-f]{128}$/);
    assert.match(request.id, /^in-[0-9]+$/);
  });

  it('answers a request the core cannot answer with a refusal', async (t) => {
    const { a, b } = await twoVesks(t);
    const reported = [];
    b.on('handlerError', (error) => reported.push(error));
    const cases = [
      ['no handler', null, 'this core takes no requests', 0],
      ['a handler that throws', () => { throw new Error('no such thing here'); }, 'no such thing here', 1],
      ['a result that is not JSON', () => ({ n: 1n }), 'the core\'s answer is not JSON', 1],
    ];
    for (const [name, handler, text, reports] of cases) {
      reported.length = 0;
      b.onRequest = handler;
      assert.deepEqual(await a.send(b.readyTicket, { q: 1 }), { ok: false, text }, name);
      assert.equal(reported.length, reports, name);
    }
  });

  it('with check, turns a refusal into an error that keeps the result', async (t) => {
    const { a, b } = await twoVesks(t);
    b.onRequest = () => ({ ok: false, text: 'not today', code: 7 });
    await assert.rejects(a.send(b.readyTicket, 1, { check: true }), (error) =>
      error instanceof RefusedError && error.message === 'not today' &&
      JSON.stringify(error.result) === '{"code":7,"ok":false,"text":"not today"}');
  });

  it('ends a send at its own timeout when the other core is slow', async (t) => {
    const { a, b } = await twoVesks(t);
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    b.onRequest = async () => {
      await released;
      return 'late';
    };
    const started = Date.now();
    await assert.rejects(a.send(b.readyTicket, 1, { timeout: 0.5 }), (error) => error instanceof OpError &&
      error.message === 'the other machine did not answer: the other machine did not answer in time');
    assert.ok(Date.now() - started < 5000);
    release();
  });
});

describe('feeds between two machines', { timeout: 60_000 }, () => {
  it('gives the records to a machine the core allows, and the follower hears of them', async (t) => {
    const { a, b } = await twoVesks(t);
    const asked = [];
    a.onAllow = async (sender, m) => {
      asked.push([sender, m]);
      return true;
    };
    for (let i = 0; i < 3; i++) await a.feedAppend('q', 'value', `n${i}`, { i });
    const label = `${a.machineId}:q`;
    const emitted = [];
    b.on('feed.new', (event) => emitted.push(event));
    const events = b.feedEvents();
    assert.deepEqual(await b.feedFollow('q', a.readyTicket), { peer: a.machineId });
    const got = {};
    for await (const event of events) {
      assert.equal(event.m, 'q');
      Object.assign(got, event.feeds);
      if (got[label] === 3) break;
    }
    assert.deepEqual(asked, [[b.machineId, 'q']]);
    assert.ok(emitted.length > 0 && emitted.every((event) => event.op === 'feed.new'));
    assert.deepEqual(await b.feedHeads('q'), { heads: { [a.machineId]: 3 } });
  });

  it('gives nothing to a machine the core does not allow', async (t) => {
    const { a, b } = await twoVesks(t);
    const reported = [];
    a.on('handlerError', (error) => reported.push(error));
    const cases = [
      ['no permission handler', null, 0],
      ['a handler that says no', () => false, 0],
      ['a handler that says something other than true', () => 'yes', 0],
      ['a handler that throws', () => { throw new Error('no idea'); }, 1],
    ];
    for (const [i, [name, handler, reports]] of cases.entries()) {
      const m = `q${i}`; // the vesk keeps each decision for a machine and quorvane for 60 s
      reported.length = 0;
      a.onAllow = handler;
      await a.feedAppend(m, 'value', 'n', i);
      await b.feedFollow(m, a.readyTicket);
      const following = await eventually(async () => {
        const entry = (await b.feedStatus()).following[m];
        return entry.error ? entry : null;
      });
      assert.deepEqual([following.error, following.connected, following.got], [NOT_SHARED, false, 0], name);
      assert.deepEqual(await b.feedHeads(m), { heads: {} }, name);
      assert.equal(reported.length, reports, name);
    }
  });
});
