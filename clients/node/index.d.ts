import { EventEmitter } from 'node:events';

/** Seconds the library waits for the answer to any op but "send". */
export declare const LOCAL_DEADLINE: number;
/** Seconds added to a send's own timeout for the library's deadline. */
export declare const SEND_MARGIN: number;
/** Seconds close() waits for the vesk to end before it kills it. */
export declare const CLOSE_LIMIT: number;

export type Json = null | boolean | number | string | Json[] | { [member: string]: Json };
export type Kind = 'layout' | 'value' | 'type';

export interface TicketResult { id: string; ticket: string }
export interface Appended { at: number | null; id: string; seq: number }
/** Feed id to the highest seq stored. */
export interface Heads { heads: Record<string, number> }
export interface Peer { peer: string }
export interface Following { connected: boolean; error: string; got: number; last: number | null; peer: string; ticket: string }
/** following: quorvane to its follower; key: this machine's id; records: all stored records. */
export interface FeedStatus { following: Record<string, Following>; key: string; records: number }
export interface NetPath { address: string; path: 'direct' | 'relay'; punch_failure: string | null; rtt: number }
export interface NetStatus { machines: Record<string, NetPath> }
export interface FeedRecord {
  at: number; body: Json; by: string; id: string; k: Kind; node: string; prev: string; seq: number; sig: string; text: string;
}
/** next: the cursor for the next page; null after the last. */
export interface Page { records: FeedRecord[]; next: string | null }
/** feeds: "<feed id>:<m>" to the highest seq now stored; took: records stored; bad: records refused. */
export interface FeedNew { op: 'feed.new'; m: string; feeds: Record<string, number>; took: number; bad: number }
export interface ExitStatus { code: number | null; signal: string | null }

/** Another machine's request, as the request handler gets it. */
export interface Request {
  /** The vesk's ask id ("in-N"); the library answers it. */
  id: string;
  /** The machine id that signed the request. */
  sender: string;
  /** The parsed body. */
  body: Json;
  /** The body's JSON text, exactly as signed. */
  text: string;
  sig: string;
}

/** Returns (or resolves to) the result for the other core; a throw answers {"ok": false, "text": message}. */
export type RequestHandler = (request: Request) => unknown;
/** Whether machine sender may read quorvane m: only true allows. */
export type AllowHandler = (sender: string, m: string) => boolean | Promise<boolean>;

export interface StartOptions {
  /** The vesk program; else $QUORVANE_VESK_BIN, else quorvane-vesk on PATH. */
  binary?: string;
  /** Added to this process's environment, e.g. { QUORVANE_VESK_RELAY: '0' }. */
  env?: Record<string, string>;
  onRequest?: RequestHandler | null;
  onAllow?: AllowHandler | null;
  /** Gets each line the vesk logs; default: this process's stderr; null drops them. */
  log?: ((line: string) => void) | null;
  /** Seconds to wait for the "ready" line (default 30). */
  readyDeadline?: number;
}

export interface ReadOptions {
  k?: Kind;
  /** Only with k. */
  node?: string;
  /** A machine id: only that feed. */
  feed?: string;
  /** The previous page's next. */
  after?: string | null;
  /** Records per page, 1 to 1000 (the vesk's default is 100). */
  limit?: number;
}

export declare class VeskError extends Error {}
/** The vesk answered the op with {"error": text}. */
export declare class OpError extends VeskError {
  readonly op: string;
  readonly text: string;
}
/** No answer within the library's deadline (the vesk never answers an op it does not know). */
export declare class DeadlineError extends VeskError {}
/** The vesk has ended: closed by this core, or on its own. stderr holds the last lines it logged. */
export declare class ExitedError extends VeskError {
  readonly code: number | null;
  readonly signal: string | null;
  readonly stderr: string[];
}
/** The other core answered a send with {"ok": false, "text": ...}; thrown only with check: true. */
export declare class RefusedError extends VeskError {
  readonly text: string;
  readonly result: { ok: false; text?: string; [member: string]: unknown };
}

/** The vesk program: the argument, else $QUORVANE_VESK_BIN, else quorvane-vesk on PATH. */
export declare function findBinary(binary?: string): string;

/** "feed.new" events from its making until closed; leaving a for-await loop closes it. */
export interface FeedEvents extends AsyncIterableIterator<FeedNew> {
  close(): void;
}

export declare class Vesk extends EventEmitter {
  private constructor();
  /** Starts `quorvane-vesk home` and resolves once it is ready; rejects with ExitedError if it stops at start-up. */
  static start(home: string, options?: StartOptions): Promise<Vesk>;

  /** This machine's id, from the "ready" line. */
  readonly machineId: string;
  /** The ticket from the "ready" line; ticket() computes a fresh one. */
  readonly readyTicket: string;
  readonly pid: number;
  /** How the vesk ended, or null while it runs. */
  readonly exitStatus: ExitStatus | null;
  /** Seconds the library waits for each local op (default 30). */
  deadline: number;
  onRequest: RequestHandler | null;
  onAllow: AllowHandler | null;

  /**
   * Writes {"id", "op", ...members} and resolves to the answer's result. Rejects with OpError,
   * DeadlineError after deadline seconds, or ExitedError.
   */
  call(op: string, members?: Record<string, unknown>, options?: { deadline?: number }): Promise<unknown>;
  /**
   * Carries body to the machine the ticket names and resolves to its core's result. timeout: the
   * vesk's wait in seconds (default 30); check: a result {"ok": false} rejects with RefusedError.
   */
  send(ticket: string, body: unknown, options?: { timeout?: number; check?: boolean }): Promise<Json>;
  ticket(): Promise<TicketResult>;
  feedAppend(m: string, k: Kind, node: string, body: unknown): Promise<Appended>;
  feedHeads(m: string): Promise<Heads>;
  feedFollow(m: string, ticket: string): Promise<Peer>;
  feedUnfollow(m: string): Promise<{ ok: true }>;
  feedStatus(): Promise<FeedStatus>;
  netStatus(): Promise<NetStatus>;
  /** One page of stored records of m, in feed-then-seq order. */
  feedRead(m: string, options?: ReadOptions): Promise<Page>;
  /** Every stored record of m that matches, fetched page by page. */
  records(m: string, options?: Omit<ReadOptions, 'after'>): AsyncGenerator<FeedRecord, void, undefined>;
  /** The "feed.new" events from now on. */
  feedEvents(): FeedEvents;
  /** Closes the vesk's input, waits up to limit seconds (default 5), then kills it by its pid. */
  close(limit?: number): Promise<ExitStatus>;

  on(event: 'feed.new', listener: (event: FeedNew) => void): this;
  on(event: 'exit', listener: (status: ExitStatus) => void): this;
  /** A request or permission handler threw, or its result was not JSON (without a listener: console.error). */
  on(event: 'handlerError', listener: (error: unknown) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'feed.new', listener: (event: FeedNew) => void): this;
  once(event: 'exit', listener: (status: ExitStatus) => void): this;
  once(event: 'handlerError', listener: (error: unknown) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}
