// Starting a vesk, a vesk that ends on its own, and closing one.

import assert from 'node:assert/strict';
import { dirname } from 'node:path';
import { describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { ExitedError, Vesk, VeskError } from '../index.js';
import { LOOPBACK, fixture, standIn } from './support.js';

// Runs fn with these environment variables set, or unset where null.
async function withEnvironment(values, fn) {
  const saved = Object.fromEntries(Object.keys(values).map((name) => [name, process.env[name]]));
  const put = (entries) => {
    for (const [name, value] of Object.entries(entries)) {
      if (value == null) delete process.env[name];
      else process.env[name] = value;
    }
  };
  put(values);
  try {
    return await fn();
  } finally {
    put(saved);
  }
}

describe('the life of a vesk', { timeout: 60_000 }, () => {
  it('finds the binary in the argument, else the environment, else PATH', async (t) => {
    const f = fixture(t);
    // Three stand-ins, each saying ready with an id that names where it was found.
    const found = {};
    for (const where of ['argument', 'environment', 'path']) found[where] = await standIn(await f.tempDir(), where.padEnd(64, '0'));
    const home = await f.tempDir();
    const cases = [
      ['argument', found.argument, found.environment],
      ['environment', undefined, found.environment],
      ['path', undefined, null],
    ];
    for (const [expected, binary, env] of cases) {
      await withEnvironment({ PATH: dirname(found.path), QUORVANE_VESK_BIN: env }, async () => {
        const vesk = await Vesk.start(home, { binary, log: null });
        assert.equal(vesk.machineId, expected.padEnd(64, '0'));
        assert.deepEqual(await vesk.close(), { code: 0, signal: null });
      });
    }
    await withEnvironment({ PATH: await f.tempDir(), QUORVANE_VESK_BIN: null }, () =>
      assert.rejects(Vesk.start(home), (error) => error instanceof VeskError && error.message.includes('QUORVANE_VESK_BIN')));
  });

  it('rejects the start of a vesk that stops at start-up with its report', async (t) => {
    const f = fixture(t);
    const home = await f.tempDir();
    await f.startVesk({ home });
    await assert.rejects(Vesk.start(home, { env: LOOPBACK, log: null }), (error) => error instanceof ExitedError &&
      error.message === 'the vesk exited with status 1: Error: another vesk is using this home' && error.code === 1);
  });

  it('fails the pending call, every later one and the events of a vesk killed mid-call', async (t) => {
    const vesk = await fixture(t).startVesk();
    const events = vesk.feedEvents();
    const exits = [];
    vesk.on('exit', (status) => exits.push(status));
    const pending = vesk.call('no.such.op', {}, { deadline: 60 });
    await sleep(200);
    process.kill(vesk.pid, 'SIGKILL');
    await assert.rejects(pending, (error) => error instanceof ExitedError && error.message === 'the vesk was ended by SIGKILL');
    assert.deepEqual(exits, [{ code: null, signal: 'SIGKILL' }]);
    for (const later of [vesk.feedHeads('q'), vesk.send('x', 1), events.next()]) {
      await assert.rejects(later, ExitedError);
    }
  });

  it('close ends the vesk and fails pending and later calls', async (t) => {
    const vesk = await fixture(t).startVesk();
    const events = vesk.feedEvents();
    const pending = vesk.call('no.such.op', {}, { deadline: 60 });
    await sleep(200);
    assert.deepEqual(await vesk.close(), { code: 0, signal: null });
    await assert.rejects(pending, (error) => error instanceof ExitedError && error.message === 'the vesk was closed');
    await assert.rejects(vesk.ticket(), ExitedError);
    const after = [];
    for await (const event of events) after.push(event);
    assert.deepEqual(after, []);
    assert.deepEqual(await vesk.close(), { code: 0, signal: null });
  });

  it('close kills a vesk that outlives the limit', async (t) => {
    const f = fixture(t);
    const binary = await standIn(await f.tempDir(), '0'.repeat(64), { ignoresEndOfInput: true });
    const vesk = await f.startVesk({ binary });
    const started = Date.now();
    assert.deepEqual(await vesk.close(0.5), { code: null, signal: 'SIGKILL' });
    assert.ok(Date.now() - started < 5000);
  });
});
