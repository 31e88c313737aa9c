// A core's side of one vesk: starts the process, calls its ops, answers its questions.
// A Vesk owns one child process and its three pipes. Answers are matched to calls by id, so
// calls may run side by side; "request" lines are answered as they come, and "feed.new"
// lines are emitted and handed to every open feedEvents() iterator.

import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { createInterface } from 'node:readline';

export const LOCAL_DEADLINE = 30; // seconds the library waits for the answer to any op but "send"
export const SEND_MARGIN = 60; // added to a send's own timeout: the dial (10 s) and the write (30 s) come before it
export const CLOSE_LIMIT = 5; // seconds close() waits for the vesk to end before it kills it
const STDERR_TAIL = 20; // lines of the vesk's log that an ExitedError carries

export class VeskError extends Error {
  constructor(message) {
    super(message);
    this.name = new.target.name;
  }
}

// The vesk answered the op with {"error": text}.
export class OpError extends VeskError {
  constructor(op, text) {
    super(text);
    this.op = op;
    this.text = text;
  }
}

// No answer within the library's deadline (the vesk never answers an op it does not know).
export class DeadlineError extends VeskError {}

// The vesk process has ended: closed by this core, or on its own.
export class ExitedError extends VeskError {
  constructor(text, code, signal, stderr) {
    super(text);
    this.code = code;
    this.signal = signal;
    this.stderr = stderr;
  }
}

// The other core answered a send with {"ok": false, "text": ...}; thrown only with check: true.
export class RefusedError extends VeskError {
  constructor(result) {
    const text = typeof result.text === 'string' ? result.text : 'refused';
    super(text);
    this.text = text;
    this.result = result;
  }
}

// The vesk program: the argument, else $QUORVANE_VESK_BIN, else quorvane-vesk on PATH.
export function findBinary(binary) {
  const path = binary || process.env.QUORVANE_VESK_BIN || onPath('quorvane-vesk');
  if (!path) throw new VeskError('quorvane-vesk not found: pass binary, set QUORVANE_VESK_BIN or put it on PATH');
  return path;
}

function onPath(name) {
  for (const folder of (process.env.PATH ?? '').split(delimiter)) {
    if (!folder) continue;
    try {
      accessSync(join(folder, name), constants.X_OK);
      return join(folder, name);
    } catch {}
  }
  return null;
}

const refusal = (text) => ({ ok: false, text });
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

export class Vesk extends EventEmitter {
  machineId = ''; // from the "ready" line
  readyTicket = ''; // from the "ready" line; ticket() computes a fresh one
  deadline = LOCAL_DEADLINE;
  onRequest = null;
  onAllow = null;
  #child;
  #log;
  #stderr = [];
  #pending = new Map(); // call id -> { op, resolve, reject, timer }
  #lastId = 0;
  #subscriptions = new Set();
  #whenReady = null; // { resolve, reject } until the "ready" line
  #closing = false;
  #end = null; // { text, code, signal } once the vesk has ended
  #ended;
  #stopping = null;

  // Starts `quorvane-vesk home` with env added to this process's environment and waits for "ready".
  static async start(home, options = {}) {
    const { binary, env, onRequest = null, onAllow = null, readyDeadline = LOCAL_DEADLINE } = options;
    const log = options.log === undefined ? (line) => process.stderr.write(`${line}\n`) : options.log;
    const vesk = new Vesk(findBinary(binary), String(home), env, log);
    vesk.onRequest = onRequest;
    vesk.onAllow = onAllow;
    try {
      await vesk.#ready(readyDeadline);
    } catch (error) {
      await vesk.close(0);
      throw error;
    }
    return vesk;
  }

  constructor(path, home, env, log) {
    super();
    this.#log = log;
    const child = spawn(path, [home], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    this.#child = child;
    this.#ended = new Promise((resolve) => {
      child.on('error', (error) => {
        if (child.pid === undefined) resolve(this.#finish(null, null, `cannot start ${path}: ${error.message}`));
      });
      child.on('close', (code, signal) => resolve(this.#finish(code, signal)));
    });
    child.stdin.on('error', () => {}); // the vesk has gone; its end fails the calls
    createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => this.#onLine(line));
    createInterface({ input: child.stderr, crlfDelay: Infinity }).on('line', (line) => this.#onLog(line));
  }

  get pid() {
    return this.#child.pid;
  }

  // { code, signal } once the vesk has ended, else null.
  get exitStatus() {
    return this.#end && { code: this.#end.code, signal: this.#end.signal };
  }

  // Writes {"id", "op", ...members} and resolves to the answer's result, waiting at most deadline seconds.
  call(op, members = {}, { deadline = this.deadline } = {}) {
    if (this.#end || this.#closing) return Promise.reject(this.#exitedError());
    const id = ++this.#lastId;
    let line;
    try {
      line = `${JSON.stringify({ ...members, id, op })}\n`;
    } catch (error) {
      return Promise.reject(error);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#pending.delete(id);
        reject(new DeadlineError(`the vesk did not answer "${op}" within ${deadline} s`));
      }, Math.min(deadline * 1000, 2 ** 31 - 1)); // longer is taken as 1 ms
      this.#pending.set(id, { op, resolve, reject, timer });
      this.#child.stdin.write(line);
    });
  }

  // Carries body to the machine the ticket names and resolves to its core's result. timeout is the
  // vesk's wait for the answer in seconds (0 to 86,400); the library waits that long plus SEND_MARGIN.
  async send(ticket, body, { timeout = 30, check = false } = {}) {
    // The vesk takes a timeout that is not a finite number as 30, and holds it to 0..86,400.
    const wait = typeof timeout === 'number' && Number.isFinite(timeout) ? Math.min(Math.max(timeout, 0), 86400) : 30;
    const deadline = wait + SEND_MARGIN;
    const result = await this.call('send', { ticket, body, timeout }, { deadline });
    if (check && isObject(result) && result.ok === false) throw new RefusedError(result);
    return result;
  }

  ticket() {
    return this.call('ticket');
  }

  feedAppend(m, k, node, body) {
    return this.call('feed.append', { m, k, node, body: body === undefined ? null : body });
  }

  feedHeads(m) {
    return this.call('feed.heads', { m });
  }

  feedFollow(m, ticket) {
    return this.call('feed.follow', { m, ticket });
  }

  feedUnfollow(m) {
    return this.call('feed.unfollow', { m });
  }

  feedStatus() {
    return this.call('feed.status');
  }

  netStatus() {
    return this.call('net.status');
  }

  // One page of stored records of m, in feed-then-seq order; pass the page's "next" as after.
  feedRead(m, { k, node, feed, after, limit } = {}) {
    const members = Object.entries({ m, k, node, feed, after, limit }).filter(([, value]) => value != null);
    return this.call('feed.read', Object.fromEntries(members));
  }

  // Every stored record of m that matches, fetched page by page (limit records a page).
  async *records(m, { k, node, feed, limit } = {}) {
    let after = null;
    do {
      const page = await this.feedRead(m, { k, node, feed, after, limit });
      yield* page.records;
      after = page.next;
    } while (after != null);
  }

  // The "feed.new" events from now on, for `for await`; leaving the loop closes it.
  feedEvents() {
    const events = new FeedEvents(() => this.#subscriptions.delete(events));
    if (this.#end || this.#closing) events.end(null);
    else this.#subscriptions.add(events);
    return events;
  }

  // Closes the vesk's input, waits up to limit seconds for it to end, then kills it by its pid.
  // Pending and later calls fail with ExitedError. Resolves to { code, signal }.
  close(limit = CLOSE_LIMIT) {
    this.#stopping ??= this.#stop(limit);
    return this.#stopping;
  }

  async #stop(limit) {
    this.#closing = true;
    this.#child.stdin.end();
    const kill = setTimeout(() => {
      if (this.#child.exitCode === null && this.#child.signalCode === null) {
        try {
          process.kill(this.#child.pid, 'SIGKILL');
        } catch {}
      }
    }, limit * 1000);
    await this.#ended;
    clearTimeout(kill);
    return this.exitStatus;
  }

  #ready(deadline) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new DeadlineError(`the vesk was not ready within ${deadline} s`)), deadline * 1000);
      const settle = (fn) => (value) => {
        clearTimeout(timer);
        this.#whenReady = null;
        fn(value);
      };
      this.#whenReady = { resolve: settle(resolve), reject: settle(reject) };
    });
  }

  #onLine(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      message = undefined;
    }
    if (this.#whenReady) {
      if (isObject(message) && message.op === 'ready' && typeof message.id === 'string' && typeof message.ticket === 'string') {
        this.machineId = message.id;
        this.readyTicket = message.ticket;
        this.#whenReady.resolve();
      } else {
        this.#whenReady.reject(new VeskError(`the vesk's first line is not its ready line: ${line.slice(0, 200)}`));
      }
    } else if (isObject(message)) {
      this.#route(message);
    }
  }

  #route(message) {
    if (message.op == null) {
      // an answer to one of our calls
      const entry = Number.isInteger(message.id) && this.#pending.get(message.id);
      if (!entry) return;
      this.#pending.delete(message.id);
      clearTimeout(entry.timer);
      if ('error' in message) entry.reject(new OpError(entry.op, String(message.error)));
      else entry.resolve(message.result === undefined ? null : message.result);
    } else if (message.op === 'request') {
      this.#answer(message);
    } else if (message.op === 'feed.new') {
      for (const events of this.#subscriptions) events.push(message);
      this.emit('feed.new', message);
    }
  }

  async #answer(message) {
    let line;
    try {
      const result = await this.#decide(message);
      line = JSON.stringify({ id: message.id, result: result === undefined ? null : result });
    } catch (error) {
      this.#report('the request handler\'s result is not JSON', error);
      line = JSON.stringify({ id: message.id, result: refusal('the core\'s answer is not JSON') });
    }
    if (!this.#end && !this.#closing) this.#child.stdin.write(`${line}\n`);
  }

  async #decide({ id, body: text, from: sender, sig }) {
    let body;
    try {
      if (typeof text !== 'string') throw new SyntaxError();
      body = JSON.parse(text);
    } catch {
      return refusal('the request is not JSON');
    }
    // The vesk's own question, unsigned: may sender read quorvane m? Only true allows.
    if (sig === '' && isObject(body) && body.op === 'feed.allow') {
      let allowed = false;
      try {
        allowed = this.onAllow !== null && (await this.onAllow(sender, body.quorvane));
      } catch (error) {
        this.#report(`the permission handler failed; ${sender} is refused`, error);
      }
      return allowed === true ? { ok: true } : refusal('not allowed');
    }
    if (this.onRequest === null) return refusal('this core takes no requests');
    try {
      return await this.onRequest({ id, sender, body, text, sig });
    } catch (error) {
      this.#report('the request handler failed', error);
      return refusal((error && error.message) || String(error));
    }
  }

  #report(what, error) {
    if (this.listenerCount('handlerError') > 0) this.emit('handlerError', error);
    else console.error(`quorvane-vesk: ${what}:`, error);
  }

  #onLog(line) {
    this.#stderr.push(line);
    if (this.#stderr.length > STDERR_TAIL) this.#stderr.shift();
    if (this.#log) {
      try {
        this.#log(line);
      } catch {}
    }
  }

  // The vesk has ended: note how, fail the pending calls and the wait for "ready", end the event streams.
  #finish(code, signal, failure) {
    if (this.#end) return;
    let text;
    if (failure) text = failure;
    else if (this.#closing) text = 'the vesk was closed';
    else if (signal) text = `the vesk was ended by ${signal}`;
    else {
      text = `the vesk exited with status ${code}`;
      const report = this.#stderr.filter((line) => line.startsWith('Error: ')).at(-1);
      if (report) text += `: ${report}`;
    }
    this.#end = { text, code, signal };
    for (const { reject, timer } of this.#pending.values()) {
      clearTimeout(timer);
      reject(this.#exitedError());
    }
    this.#pending.clear();
    this.#whenReady?.reject(failure ? new VeskError(failure) : this.#exitedError());
    const died = this.#closing || failure ? null : () => this.#exitedError();
    for (const events of this.#subscriptions) events.end(died);
    this.#subscriptions.clear();
    this.emit('exit', this.exitStatus);
  }

  #exitedError() {
    const { text, code, signal } = this.#end ?? { text: 'the vesk was closed', code: null, signal: null };
    return new ExitedError(text, code, signal, [...this.#stderr]);
  }
}

// The "feed.new" events that arrive while it is open. Iteration ends once it or the vesk is
// closed, and throws ExitedError when the vesk ended on its own.
class FeedEvents {
  #unsubscribe;
  #queue = [];
  #waiters = [];
  #ended = false;
  #died = null; // makes the ExitedError to throw, when the vesk ended on its own

  constructor(unsubscribe) {
    this.#unsubscribe = unsubscribe;
  }

  push(event) {
    const waiter = this.#waiters.shift();
    if (waiter) waiter.resolve({ value: event, done: false });
    else this.#queue.push(event);
  }

  end(died) {
    if (this.#ended) return;
    this.#ended = true;
    this.#died = died;
    for (const waiter of this.#waiters.splice(0)) this.#settle(waiter);
  }

  next() {
    if (this.#queue.length > 0) return Promise.resolve({ value: this.#queue.shift(), done: false });
    return new Promise((resolve, reject) => {
      if (this.#ended) this.#settle({ resolve, reject });
      else this.#waiters.push({ resolve, reject });
    });
  }

  close() {
    this.#unsubscribe();
    this.end(null);
  }

  async return() {
    this.close();
    return { value: undefined, done: true };
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  #settle({ resolve, reject }) {
    if (this.#died) reject(this.#died());
    else resolve({ value: undefined, done: true });
  }
}
