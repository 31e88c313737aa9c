// One vesk: each op's result and its error, the library's own deadline, answers matched by id.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { DeadlineError, OpError } from '../index.js';
import { fixture } from './support.js';

async function oneVesk(t) {
  const f = fixture(t);
  return { f, vesk: await f.startVesk() };
}

describe('one vesk', { timeout: 60_000 }, () => {
  it('names this machine in its ticket', async (t) => {
    const { vesk } = await oneVesk(t);
    assert.match(vesk.machineId, /^[0-9a-f]{64}$/);
    const answer = await vesk.ticket();
    assert.equal(answer.id, vesk.machineId);
    assert.ok(answer.ticket.startsWith('endpoint'));
  });

  it('shows appended records in heads and status', async (t) => {
    const { vesk } = await oneVesk(t);
    assert.deepEqual(await vesk.feedHeads('q'), { heads: {} });
    const first = await vesk.feedAppend('q', 'value', 'n', { b: 1, a: [2] });
    const second = await vesk.feedAppend('q', 'layout', 'n', null);
    assert.deepEqual([first.seq, second.seq], [1, 2]);
    assert.match(first.id, /^[0-9a-f]{64}$/);
    assert.equal(typeof first.at, 'number');
    assert.deepEqual(await vesk.feedHeads('q'), { heads: { [vesk.machineId]: 2 } });
    assert.deepEqual(await vesk.feedStatus(), { following: {}, key: vesk.machineId, records: 2 });
  });

  it('shows a follow in status until unfollowed', async (t) => {
    const { f, vesk } = await oneVesk(t);
    const other = await f.startVesk();
    assert.deepEqual(await vesk.feedFollow('q', other.readyTicket), { peer: other.machineId });
    const { following } = await vesk.feedStatus();
    assert.deepEqual([following.q.peer, following.q.ticket], [other.machineId, other.readyTicket]);
    assert.deepEqual(await vesk.feedUnfollow('q'), { ok: true });
    assert.deepEqual((await vesk.feedStatus()).following, {});
  });

  it('rejects an error answer with the vesk text', async (t) => {
    const { vesk } = await oneVesk(t);
    const cases = [
      ['feed.append', () => vesk.feedAppend('q', 'other', 'n', 1), 'no record kind other'],
      ['feed.follow', () => vesk.feedFollow('q', 'not a ticket'), 'that is not a ticket'],
      ['send', () => vesk.send('not a ticket', { x: 1 }), 'the other machine did not answer: that is not a ticket'],
    ];
    for (const [op, call, text] of cases) {
      await assert.rejects(call(), (error) => error instanceof OpError && error.op === op && error.message === text);
    }
    assert.deepEqual(await vesk.feedHeads('q'), { heads: {} });
  });

  it('ends a call of an op the vesk does not know at the deadline', async (t) => {
    const { vesk } = await oneVesk(t);
    const started = Date.now();
    await assert.rejects(vesk.call('no.such.op', {}, { deadline: 0.5 }), (error) =>
      error instanceof DeadlineError && error.message === 'the vesk did not answer "no.such.op" within 0.5 s');
    assert.ok(Date.now() - started < 5000);
    assert.equal((await vesk.ticket()).id, vesk.machineId);
  });

  it('hands answers that come out of order to their own calls', async (t) => {
    const { vesk } = await oneVesk(t);
    // "net.status" and "send" are answered from tasks of their own, after the ops written behind them.
    const results = await Promise.allSettled([
      vesk.netStatus(), vesk.send('x', 1), vesk.feedStatus(), vesk.ticket(), vesk.feedHeads('q'),
      vesk.feedAppend('q', 'type', 't', 'v'), vesk.netStatus(),
    ]);
    const [net, send, status, ticket, heads, appended, net2] = results;
    assert.deepEqual(net.value, { machines: {} });
    assert.ok(send.reason instanceof OpError);
    assert.equal(status.value.key, vesk.machineId);
    assert.equal(ticket.value.id, vesk.machineId);
    assert.deepEqual(heads.value, { heads: {} });
    assert.equal(appended.value.seq, 1);
    assert.deepEqual(net2.value, { machines: {} });
  });
});
