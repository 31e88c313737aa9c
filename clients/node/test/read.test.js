// Reading stored records page by page. Skipped while the vesk binary does not answer "feed.read".

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { OpError } from '../index.js';
import { eventually, fixture, knowsFeedRead } from './support.js';

const KINDS = ['layout', 'value', 'type'];
const skip = (await knowsFeedRead()) ? false : 'this quorvane-vesk does not answer "feed.read" (no answer within 2 s)';

// count records of vesk's own feed in m: kinds in turn, nodes n0 and n1 in turn, body {i}.
async function append(vesk, m, count) {
  const appended = [];
  for (let start = 0; start < count; start += 50) { // in flight together, so they share a sync
    const batch = [];
    for (let i = start; i < Math.min(start + 50, count); i++) batch.push(vesk.feedAppend(m, KINDS[i % 3], `n${i % 2}`, { i }));
    appended.push(...(await Promise.all(batch)));
  }
  return appended;
}

async function collect(iterator) {
  const all = [];
  for await (const item of iterator) all.push(item);
  return all;
}

describe('feed.read', { timeout: 60_000 }, () => {
  it('gives records page by page in seq order', { skip }, async (t) => {
    const vesk = await fixture(t).startVesk();
    const appended = await append(vesk, 'q', 250);
    const pages = [];
    let after = null;
    do {
      const page = await vesk.feedRead('q', { after, limit: 100 });
      pages.push(page);
      after = page.next;
    } while (after !== null);
    assert.deepEqual(pages.map((page) => page.records.length), [100, 100, 50]);
    const records = await collect(vesk.records('q', { limit: 100 }));
    assert.deepEqual(records, pages.flatMap((page) => page.records));
    assert.deepEqual(records.map((r) => r.seq), appended.map((_, i) => i + 1));
    let previous = '';
    for (const record of records) {
      const i = record.seq - 1;
      assert.equal(record.id, appended[i].id);
      assert.deepEqual([record.by, record.k, record.node, record.body, record.prev],
        [vesk.machineId, KINDS[i % 3], `n${i % 2}`, { i }, previous]);
      assert.deepEqual(JSON.parse(record.text).body, { i });
      assert.match(record.sig, /^[0-9a-f]{128}$/);
      previous = record.id;
    }
  });

  it('narrows what is read by kind and node', { skip }, async (t) => {
    const vesk = await fixture(t).startVesk();
    await append(vesk, 'q', 12);
    await append(vesk, 'other', 3);
    const cases = [
      [{}, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]],
      [{ k: 'value' }, [2, 5, 8, 11]],
      [{ k: 'value', node: 'n1' }, [2, 8]],
      [{ k: 'type', node: 'none' }, []],
    ];
    for (const [narrowing, seqs] of cases) {
      const records = await collect(vesk.records('q', { limit: 3, ...narrowing }));
      assert.deepEqual(records.map((r) => r.seq), seqs, JSON.stringify(narrowing));
    }
  });

  it('refuses a limit out of range', { skip }, async (t) => {
    const vesk = await fixture(t).startVesk();
    for (const limit of [0, 1001]) await assert.rejects(vesk.feedRead('q', { limit }), OpError);
  });

  it('gives feeds one after another, and feed picks one', { skip }, async (t) => {
    const f = fixture(t);
    const vesk = await f.startVesk();
    const source = await f.startVesk({ onAllow: () => true });
    await append(source, 'q', 3);
    await append(vesk, 'q', 2);
    await vesk.feedFollow('q', source.readyTicket);
    await eventually(async () => (await vesk.feedHeads('q')).heads[source.machineId] === 3);
    const records = (await collect(vesk.records('q', { limit: 2 }))).map((r) => [r.by, r.seq]);
    const feeds = records.filter(([by], i) => i === 0 || records[i - 1][0] !== by).map(([by]) => by);
    assert.deepEqual([...feeds].sort(), [source.machineId, vesk.machineId].sort());
    for (const [feed, count] of [[source.machineId, 3], [vesk.machineId, 2]]) {
      const expected = Array.from({ length: count }, (_, i) => [feed, i + 1]);
      assert.deepEqual(records.filter(([by]) => by === feed), expected);
      assert.deepEqual((await collect(vesk.records('q', { feed }))).map((r) => [r.by, r.seq]), expected);
    }
  });
});
