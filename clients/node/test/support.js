// What the tests share: vesks on temp homes that the test closes, loopback only, waits with a limit.

import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { DeadlineError, Vesk } from '../index.js';

// Two vesks on one machine reach each other directly, with no relay.
export const LOOPBACK = { QUORVANE_VESK_RELAY: '0' };

// Temp folders and vesks (the one named by QUORVANE_VESK_BIN, else on PATH) that end with test t, last first.
export function fixture(t) {
  const undo = [];
  t.after(async () => {
    for (const step of undo.reverse()) await step();
  });
  return {
    async tempDir() {
      const dir = await mkdtemp(join(tmpdir(), 'vesk-test-'));
      undo.push(() => rm(dir, { recursive: true, force: true }));
      return dir;
    },
    async startVesk({ home, ...options } = {}) {
      const vesk = await Vesk.start(home ?? (await this.tempDir()), { env: LOOPBACK, log: null, ...options });
      undo.push(() => vesk.close());
      return vesk;
    },
  };
}

// Calls probe every 100 ms until it resolves to something true; fails after limit seconds.
export async function eventually(probe, limit = 20) {
  const end = Date.now() + limit * 1000;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`still false after ${limit} s: ${probe}`);
    await sleep(100);
  }
}

// A program that says ready as a vesk would, then ends at the end of its input (or never).
export async function standIn(folder, machineId, { ignoresEndOfInput = false } = {}) {
  const path = join(folder, 'quorvane-vesk');
  const rest = ignoresEndOfInput ? 'exec /bin/sleep 600' : 'exec /bin/cat >/dev/null';
  await writeFile(path, `#!/bin/sh\necho '{"id":"${machineId}","op":"ready","ticket":"endpointx"}'\n${rest}\n`);
  await chmod(path, 0o755);
  return path;
}

// Whether this vesk binary answers "feed.read": it answers no op it does not know.
export async function knowsFeedRead() {
  const home = await mkdtemp(join(tmpdir(), 'vesk-test-'));
  try {
    const vesk = await Vesk.start(home, { env: LOOPBACK, log: null });
    try {
      await vesk.call('feed.read', { m: '' }, { deadline: 2 });
      return true;
    } catch (error) {
      return !(error instanceof DeadlineError);
    } finally {
      await vesk.close();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
}
