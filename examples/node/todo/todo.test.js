// The shared to-do list end to end: two vesks on loopback (QUORVANE_VESK_RELAY=0), the one
// named by QUORVANE_VESK_BIN, else quorvane-vesk on PATH.
//
//     QUORVANE_VESK_BIN=/path/to/quorvane-vesk node --test todo.test.js

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, it } from 'node:test';
import { TodoList } from './todo.js';

const LOOPBACK = { QUORVANE_VESK_RELAY: '0' };

// A to-do list on a vesk of its own, both gone when test t ends.
async function openList(t) {
  const home = await mkdtemp(join(tmpdir(), 'todo-test-'));
  t.after(() => rm(home, { recursive: true, force: true }));
  const todo = await TodoList.open(home, { env: LOOPBACK, log: null });
  t.after(() => todo.vesk.close()); // runs before the home is removed
  return todo;
}

// todo's items once wanted(items) holds, looking again after each feed.new event.
async function until(todo, events, wanted) {
  const deadline = Date.now() + 30_000;
  for (;;) {
    const items = await todo.items();
    if (wanted(items)) return items;
    const timer = new AbortController();
    const next = await Promise.race([events.next(), sleep(deadline - Date.now(), 'late', { signal: timer.signal })]);
    timer.abort();
    if (next === 'late') assert.fail(`still not there after 30 s: ${JSON.stringify(items)}`);
  }
}

const summary = (items) => items.map((item) => [item.by, item.text, item.done]).sort();

describe('the shared to-do list', { timeout: 60_000 }, () => {
  it('shows B the items A adds and ticks, once B follows A and A allows B', async (t) => {
    const a = await openList(t);
    const b = await openList(t);
    assert.deepEqual([await a.add('milk'), await a.add('bread')], ['1', '2']);
    await b.add('call the plumber');
    a.allow(b.me);

    const events = b.vesk.feedEvents();
    t.after(() => events.close());
    assert.equal(await b.follow(a.vesk.readyTicket), a.me);

    let items = await until(b, events, (items) => items.length === 3);
    assert.deepEqual(summary(items), summary([
      { by: a.me, text: 'milk', done: false },
      { by: a.me, text: 'bread', done: false },
      { by: b.me, text: 'call the plumber', done: false },
    ]));

    await a.tick('2');
    items = await until(b, events, (items) => items.some((i) => i.by === a.me && i.text === 'bread' && i.done));
    assert.deepEqual(summary(items), summary([
      { by: a.me, text: 'milk', done: false },
      { by: a.me, text: 'bread', done: true },
      { by: b.me, text: 'call the plumber', done: false },
    ]));

    // Ticking added a record, not an item: both lists number and order A's items as A does.
    const numbered = (items) => items.filter((i) => i.by === a.me).map((i) => [i.node, i.text]);
    assert.deepEqual(numbered(await a.items()), [['1', 'milk'], ['2', 'bread']]);
    assert.deepEqual(numbered(items), [['1', 'milk'], ['2', 'bread']]);
    // A follows no one, so it holds only its own items.
    assert.deepEqual(new Set((await a.items()).map((i) => i.by)), new Set([a.me]));
  });

  it('shows a machine that is not allowed nothing', async (t) => {
    const a = await openList(t);
    const b = await openList(t);
    await a.add('milk');
    await b.follow(a.vesk.readyTicket);
    let error = '';
    for (const deadline = Date.now() + 30_000; !error && Date.now() < deadline; await sleep(100)) {
      error = (await b.vesk.feedStatus()).following.todo.error;
    }
    assert.equal(error, 'this machine shares no such quorvane with you');
    assert.deepEqual(await b.items(), []);
  });
});
