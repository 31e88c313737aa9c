// A to-do list shared between machines, on quorvane-vesk.
//
// Each machine writes its own items to its own feed in the quorvane "todo": one "value"
// record per change of an item, with the item's number as the node and { text, done } as
// the body, so the newest record of a node is the item as it stands. Following another
// machine copies its records here, and "feed.read" lists every feed held here at once.
//
//     node todo.js HOME
//
// then type one command a line: add TEXT, tick N, list, allow MACHINE_ID, follow TICKET, quit.

import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
// In an application of your own: import { Vesk } from 'quorvane-vesk';
import { Vesk } from '../../../clients/node/index.js';

export const M = 'todo'; // the quorvane every to-do list meets in

// This machine's items and those of the machines it follows, on one vesk.
export class TodoList {
  allowed = new Set(); // machines that may read this machine's items

  constructor(vesk) {
    this.vesk = vesk;
    this.me = vesk.machineId;
    vesk.onAllow = (machineId, m) => m === M && this.allowed.has(machineId);
  }

  static async open(home, options = {}) {
    return new TodoList(await Vesk.start(home, options));
  }

  // Every item held here, as its newest record says, oldest item first.
  async items() {
    const items = new Map();
    for await (const record of this.vesk.records(M, { k: 'value' })) { // feed by feed, each in seq order
      const { body } = record;
      if (body === null || typeof body !== 'object' || typeof body.text !== 'string') continue;
      const key = `${record.by}/${record.node}`;
      if (!items.has(key)) items.set(key, { added: record.at });
      Object.assign(items.get(key), { by: record.by, node: record.node, text: body.text, done: body.done === true });
    }
    return [...items.values()].sort((a, b) => a.added - b.added);
  }

  // Adds an item to this machine's list; resolves to its number.
  async add(text) {
    const mine = new Set();
    for await (const record of this.vesk.records(M, { k: 'value', feed: this.me })) mine.add(record.node);
    const node = String(mine.size + 1);
    await this.vesk.feedAppend(M, 'value', node, { text, done: false });
    return node;
  }

  // Marks this machine's item `node` done.
  async tick(node) {
    let newest = null;
    for await (const record of this.vesk.records(M, { k: 'value', node, feed: this.me })) newest = record;
    if (newest === null) throw new Error(`no item ${node} of mine`);
    await this.vesk.feedAppend(M, 'value', node, { text: newest.body.text, done: true });
  }

  // Lets that machine read this machine's items. Allow before it follows: the vesk keeps a no for 60 s.
  allow(machineId) {
    this.allowed.add(machineId);
  }

  // Copies the items of the machine the ticket names (once its core allows); resolves to its id.
  async follow(ticket) {
    return (await this.vesk.feedFollow(M, ticket)).peer;
  }
}

function show(todo, items) {
  for (const item of items) {
    const who = item.by === todo.me ? 'me' : item.by.slice(0, 8);
    console.log(`  [${item.done ? 'x' : ' '}] ${item.text}  (${who} #${item.node})`);
  }
}

async function main(home) {
  const todo = await TodoList.open(home);
  console.log(`I am ${todo.me}\nmy ticket: ${todo.vesk.readyTicket}`);
  todo.vesk.on('feed.new', async (event) => { // other machines' changes, as they arrive
    console.log(`-- ${event.took} new record(s)`);
    try {
      show(todo, await todo.items());
    } catch (error) {
      console.log(`error: ${error.message}`); // the vesk may be closing
    }
  });
  try {
    for await (const line of createInterface({ input: process.stdin })) {
      const [command, ...rest] = line.trim().split(' ');
      const argument = rest.join(' ');
      try {
        if (command === 'add') console.log(`added #${await todo.add(argument)}`);
        else if (command === 'tick') {
          await todo.tick(argument);
          console.log(`ticked #${argument}`);
        } else if (command === 'list') show(todo, await todo.items());
        else if (command === 'allow') todo.allow(argument);
        else if (command === 'follow') console.log(`following ${await todo.follow(argument)}`);
        else if (command === 'quit') break;
        else if (command) console.log('add TEXT | tick N | list | allow MACHINE_ID | follow TICKET | quit');
      } catch (error) {
        console.log(`error: ${error.message}`);
      }
    }
  } finally {
    await todo.vesk.close();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  if (process.argv.length !== 3) {
    console.error('usage: node todo.js HOME');
    process.exit(1);
  }
  await main(process.argv[2]);
}
