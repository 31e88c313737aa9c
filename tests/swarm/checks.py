"""What the swarm checks in the machines' stores and logs. Each check returns the faults it
found as lines of text, and what it counted."""

import base64
import hashlib
import json
import sqlite3
from collections import defaultdict


def read_store(path, full=True):
    """The records of a feeds.sqlite, opened read-only (also while its vesk runs: WAL), by
    (feed, m, seq): (id, feed, m, seq[, k, node, text, sig])."""
    columns = "id, feed, m, seq, k, node, text, sig" if full else "id, feed, m, seq"
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        rows = con.execute(f"SELECT {columns} FROM records").fetchall()
    finally:
        con.close()
    return {(r[1], r[2], r[3]): r for r in rows}


def digest(value):
    """The SHA-256 of a JSON value written one way, whatever order or escapes it came in."""
    return hashlib.sha256(json.dumps(value, sort_keys=True, ensure_ascii=False).encode()).hexdigest()


def chain_faults(name, store):
    """Every feed a machine holds is whole: seq 1..n, each "prev" the id of the record
    before, each id the SHA-256 of its text, the text's fields those of its row."""
    faults, feeds = [], defaultdict(list)
    for feed, m, seq in store:
        feeds[(feed, m)].append(seq)
    for (feed, m), seqs in sorted(feeds.items()):
        seqs.sort()
        if seqs != list(range(1, len(seqs) + 1)):
            faults.append(f"{name} holds feed {feed[:8]} of {m!r} with a gap: seqs {seqs[:3]}..{seqs[-3:]}")
            continue
        prev = ""
        for seq in seqs:
            rid, _, _, _, k, node, text, sig = store[(feed, m, seq)]
            record = json.loads(text)
            fields = tuple(record.get(f) for f in ("v", "by", "m", "seq", "k", "node", "prev"))
            if hashlib.sha256(text.encode()).hexdigest() != rid or fields != (1, feed, m, seq, k, node, prev):
                faults.append(f"{name} holds a broken link: feed {feed[:8]} of {m!r} seq {seq} (id {rid[:12]})")
                break
            prev = rid
    return faults


def own_faults(name, machine_id, store, appends):
    """Every append a core had answered is in its writer's store at the seq and id of the
    answer, with the body, kind and node the core gave; every own record of the store
    comes from one append the core wrote (answered, or cut short by a kill)."""
    faults, seen = [], set()
    for (feed, m, seq), (rid, _, _, _, k, node, text, _) in sorted(store.items()):
        if feed != machine_id:
            continue
        body = json.loads(text).get("body")
        op = appends.get(body.get("n")) if isinstance(body, dict) else None
        if op is None or op.id in seen:
            faults.append(f"{name} holds an own record no single append asked for: {m!r} seq {seq}")
            continue
        seen.add(op.id)
        a = op.args
        if (m, k, node, digest(body)) != (a["m"], a["k"], a["node"], a["body"]):
            faults.append(f"{name}'s record {m!r} seq {seq} is not what append {op.id} gave")
        result = (op.answer or {}).get("result")
        if isinstance(result, dict) and (result.get("seq"), result.get("id")) != (seq, rid):
            faults.append(f"{name}'s append {op.id} was answered seq {result.get('seq')} but is stored as {seq}")
        if op.answer is not None and "error" in op.answer:
            faults.append(f"{name} stored append {op.id} although it answered {op.answer['error']!r}")
    for op in appends.values():
        if op.answer is not None and "result" in op.answer and op.id not in seen:
            r = op.answer["result"]
            faults.append(f"{name} lost an answered record: append {op.id} in {op.args['m']!r}, "
                          f"seq {r.get('seq')}, id {str(r.get('id'))[:12]}")
    return faults, len(seen)


def reach(follows, allowed, who, m):
    """The machines whose records `who` should hold in `m`: those it follows, and those
    they follow, as far as each followed machine's core allows its follower."""
    out, at = [], who
    while m in follows.get(at, {}):
        nxt = follows[at][m]
        if not allowed(nxt, at, m) or nxt in out or nxt == who:
            break
        out.append(nxt)
        at = nxt
    return out


def replication_faults(names, follows, allowed, stores, full=True):
    """A follower holds every record that the machines it reaches hold of that quorvane,
    with the same id (and, when `full`, byte for byte the same text and signature).
    Returns the faults, one per follower, quorvane and feed, and the records compared."""
    faults, compared = [], 0
    for f in sorted(follows):
        for m in sorted(follows[f]):
            path = reach(follows, allowed, f, m)
            want = {}
            for holder in path:
                for key, row in stores[holder].items():
                    if key[1] == m and key not in want:
                        want[key] = (row, holder)
            lacking = defaultdict(list)
            for key, (row, holder) in sorted(want.items()):
                mine = stores[f].get(key)
                compared += 1
                if mine is None:
                    lacking[(key[0], holder)].append(key[2])
                elif mine[0] != row[0] or (full and mine[6:8] != row[6:8]):
                    faults.append(f"{f} holds {names.get(key[0], key[0][:8])}'s {m!r} seq {key[2]} unlike {holder}")
            for (feed, holder), seqs in sorted(lacking.items()):
                faults.append(f"{f} lacks {len(seqs)} record(s) of {names.get(feed, feed[:8])}'s feed in {m!r} "
                              f"(seq {seqs[0]}..{seqs[-1]}) that {holder} holds; {f} follows "
                              f"{' -> '.join([f] + path)}")
    return faults, compared


def secret_forms(seed):
    """The ways a 32-byte key seed could be written into a log."""
    b32 = base64.b32encode(seed).decode().rstrip("=")
    forms = {seed.hex(), seed.hex().upper(), b32, b32.lower()}
    for b64 in (base64.b64encode(seed).decode(), base64.urlsafe_b64encode(seed).decode()):
        forms |= {b64, b64.rstrip("=")}
    return forms


def secret_faults(keys, logs):
    """No machine's key seed appears in any log, in hex, base64 or base32."""
    faults = []
    for path in logs:
        with open(path, "rb") as f:
            text = f.read()
        for name, seed in keys.items():
            for form in secret_forms(seed):
                if form.encode() in text:
                    faults.append(f"{name}'s key seed is in {path}")
                    break
    return faults
