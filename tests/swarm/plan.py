"""The swarm's schedule: every op the model cores write and every fault the swarm injects,
as a pure function of the seed and the length of the run. The same seed gives the same
events in the same order; only their timing varies between runs.

The cores' own decisions (whether a machine may read a quorvane, how a core answers a
request) are pure functions of the seed too, so the checks know what to expect.
"""

import hashlib
import json
import random
from dataclasses import asdict, dataclass, field

# What a machine reads of a request, and of a record's text.
MAX_REQUEST = 4 * 1024 * 1024
MAX_RECORD_TEXT = 1024 * 1024

# The quorvanes and how they are followed: "chain" (each machine follows the next of a
# shuffled line), "star" (all follow one), "ring" (three follow each other round, the rest
# hang off it), "loose" (random, retargeted during the run).
SHAPES = {"alpha": "chain", "": "star", "ß:β": "ring", "gamma": "loose"}
KINDS = ("layout", "value", "type")

# Ops per second and machine during the run.
RATES = {
    "feed.append": 0.3,  # each a burst of one or more appends written together
    "send": 0.12,
    "feed.heads": 0.04,
    "feed.status": 0.03,
    "net.status": 0.02,
    "ticket": 0.02,
    "refollow": 0.025,
}

NATS = ("A", "B")  # the lab's NAT routers are NA and NB; these name the hosts behind them


@dataclass
class Event:
    t: float  # seconds after the run starts
    kind: str
    who: str = ""  # the machine, or the NAT host ("A", "B") of a network fault
    args: dict = field(default_factory=dict)


@dataclass
class Plan:
    seed: int
    minutes: float
    nat_a: str
    nat_b: str
    delay_ms: int
    machines: dict  # name -> host
    events: list
    follows: dict  # the follow table at the end: name -> {quorvane: name}

    def digest(self):
        text = json.dumps([asdict(e) for e in self.events], sort_keys=True, ensure_ascii=False)
        return hashlib.sha256(text.encode()).hexdigest()[:16]


def unit(*what):
    """A number in [0, 1) fixed by `what`: the cores' decisions hang on it, not on timing."""
    digest = hashlib.sha256("|".join(str(w) for w in what).encode()).digest()
    return int.from_bytes(digest[:8], "big") / 2**64


def allow_of(seed, owner, asker, m):
    """How `owner`'s core answers whether `asker` may read quorvane `m`: "allow" at once,
    "late" (allow after a few seconds), "refuse", or "ignore" (never answers)."""
    if SHAPES[m] == "chain":  # the long chain stays whole so that it can be checked end to end
        return "late" if unit(seed, "allow", owner, asker, m) < 0.15 else "allow"
    u = unit(seed, "allow", owner, asker, m)
    return "allow" if u < 0.7 else "late" if u < 0.8 else "refuse" if u < 0.92 else "ignore"


def allowed(seed, owner, asker, m):
    return allow_of(seed, owner, asker, m) in ("allow", "late")


def temperament(seed, names):
    """Each core's way with requests: the first two of a seeded shuffle are "slow" and
    "flaky", the rest "steady"."""
    order = sorted(names)
    random.Random(f"{seed}/temperament").shuffle(order)
    return {n: "slow" if i == 0 else "flaky" if i == 1 else "steady" for i, n in enumerate(order)}


def reply_of(seed, temper, receiver, sid):
    """How `receiver`'s core answers the request `sid`: (delay in seconds, or None for never)."""
    u, v = unit(seed, "reply", receiver, sid), unit(seed, "delay", receiver, sid)
    never, late = {"slow": (0.05, 0.6), "flaky": (0.4, 0.1), "steady": (0.03, 0.1)}[temper]
    if u < never:
        return None
    if u < never + late:
        return round(0.5 + 11.5 * v, 2)
    return 0.0


def request_size(body):
    """The bytes a "send" of `body` puts on the wire: the body's JSON text and a signature."""
    text = json.dumps(body, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    frame = json.dumps({"body": text, "sig": "0" * 128}, separators=(",", ":"), ensure_ascii=False)
    return len(frame.encode())


def send_body(sender, sid, size):
    """The body of a "send" whose request is exactly `size` bytes (ASCII padding)."""
    body = {"from": sender, "pad": "", "sid": sid}
    body["pad"] = "x" * max(0, size - request_size(body))
    return body


def append_body(seed, op_id, size_class):
    """The body of an append: the op's id (so that a record names the append that made it)
    and seeded content: nested JSON with unsorted keys, escapes and non-ASCII text, or long
    ASCII text for the large classes."""
    rng = random.Random(f"{seed}/{op_id}")
    if size_class == "large":
        return {"n": op_id, "v": "y" * rng.randint(100_000, 600_000)}
    if size_class == "over":
        return {"n": op_id, "v": "z" * rng.randint(MAX_RECORD_TEXT + 1, MAX_RECORD_TEXT + 300_000)}

    def value(depth):
        pick = rng.random()
        if depth > 4 or pick < 0.35:
            return rng.choice([
                rng.randint(-2**63, 2**64 - 1), rng.randint(-1000, 1000), rng.uniform(-1e6, 1e6),
                0.1, 1e-7, 1.5e300, True, False, None,
                "".join(rng.choice("aé中\U0001F600\"\\\n\t\x01/ ") for _ in range(rng.randint(0, 24))),
            ])
        if pick < 0.7:
            return {"k" + str(rng.randint(0, 99)) + rng.choice("ZYxé"): value(depth + 1) for _ in range(rng.randint(0, 5))}
        return [value(depth + 1) for _ in range(rng.randint(0, 5))]

    v = value(0)
    if size_class == "medium":
        v = {"text": "m" * rng.randint(1_000, 50_000), "more": v}
    return {"n": op_id, "v": v}


def machine_names(count):
    """Names alternate between host A and host B: a1, b1, a2, b2, ..."""
    return {f"{'ab'[i % 2]}{i // 2 + 1}": "AB"[i % 2] for i in range(count)}


def _windows(rng, count, start, end, length, taken, gap=3.0):
    """Up to `count` windows (t, duration) inside [start, end] that keep `gap` seconds
    from those in `taken` (which they join)."""
    out = []
    for _ in range(count):
        for _ in range(30):
            d = rng.uniform(*length)
            t = rng.uniform(start, end - d)
            if all(t + d + gap < a or b + gap < t for a, b in taken):
                taken.append((t, t + d))
                out.append((t, d))
                break
    return out


def _faults(rng, span, names):
    """Kills and restarts of machines, relay restarts, and windows of link cuts, UDP
    blocks and loss on a NAT's public link. Every fault is healed before the run ends."""
    events, end = [], span - 8
    down = {n: [] for n in names}
    kills = []
    for _ in range(max(1, round(span / 25))):
        for _ in range(30):
            who = rng.choice(sorted(names))
            d = rng.uniform(1, 6)
            t = rng.uniform(5, end - d)
            others = sum(1 for a, b, w in kills if a < t + d and t < b and w != who)
            if others < 2 and all(t + d + 5 < a or b + 5 < t for a, b in down[who]):
                down[who].append((t, t + d))
                kills.append((t, t + d, who))
                events += [Event(round(t, 3), "kill", who), Event(round(t + d, 3), "restart", who)]
                break
    for t, d in _windows(rng, max(1, round(span / 80)), 5, end, (1, 4), []):
        how = rng.choice(["kill", "term"])
        events += [Event(round(t, 3), "relay.stop", args={"how": how}), Event(round(t + d, 3), "relay.start")]
    for kind, per, length in (("cut", 60, (4, 15)), ("udp", 60, (10, 25)), ("loss", 45, (10, 25))):
        taken = {nat: [] for nat in NATS}
        for _ in range(max(1, round(span / per))):
            nat = rng.choice(NATS)
            for t, d in _windows(rng, 1, 5, end, length, taken[nat]):
                args = {"percent": rng.choice([3, 10, 25])} if kind == "loss" else {}
                events += [Event(round(t, 3), kind + ".on", nat, args), Event(round(t + d, 3), kind + ".off", nat)]
    return events, down


def _initial_follows(rng, names):
    order = sorted(names)
    table = {n: {} for n in order}
    for m, shape in SHAPES.items():
        line = order[:]
        rng.shuffle(line)
        if shape == "chain":
            for a, b in zip(line, line[1:]):
                table[a][m] = b
        elif shape == "star":
            for a in line[1:]:
                table[a][m] = line[0]
        elif shape == "ring":
            ring = line[:3]
            for i, a in enumerate(ring):
                table[a][m] = ring[(i + 1) % 3]
            for a in line[3:]:
                table[a][m] = rng.choice(ring)
        else:
            for a in line:
                if rng.random() < 0.5:
                    table[a][m] = rng.choice([b for b in order if b != a])
    return table


def _op_candidates(rng, span, names):
    """Times and parameters of the ops, drawn machine by machine, kind by kind."""
    out = []
    for name in sorted(names):
        for kind, rate in RATES.items():
            t = rng.expovariate(rate)
            while t < span - 2:
                out.append(Event(round(t, 3), kind, name, {"draw": rng.random(), "draw2": rng.random()}))
                t += rng.expovariate(rate)
    return out


def make_plan(seed, minutes, count):
    """The run of `count` machines for `minutes`: a walk through the faults and op draws in
    time order that keeps the follow table and drops ops of machines that are down then."""
    rng = random.Random(seed)
    span = minutes * 60
    names = machine_names(count)
    nat_a = rng.choice(["full", "restricted", "port-restricted"])
    delay_ms = rng.choice([2, 10, 25])
    faults, down = _faults(rng, span, names)
    table = _initial_follows(rng, names)
    candidates = _op_candidates(rng, span, names)

    def alive(who, t, until=None):
        until = t if until is None else until
        return all(until < a or b < t for a, b in down[who])

    events = []
    timeline = sorted(faults + candidates, key=lambda e: e.t)  # stable: faults first at equal times
    serial = 0

    def op(t, kind, who, **args):
        nonlocal serial
        serial += 1
        events.append(Event(round(t, 3), kind, who, dict(args, op=f"o{serial}")))

    others = {n: [b for b in sorted(names) if b != n] for n in names}
    for a in sorted(table):
        for m, b in table[a].items():
            op(0.0, "feed.follow", a, m=m, to=b)
    for e in timeline:
        if e.kind == "restart":
            events.append(e)
            for m, b in sorted(table[e.who].items()):
                op(e.t, "feed.follow", e.who, m=m, to=b)
            continue
        if e.kind == "kill" and unit(seed, "burst before", e.who, e.t) < 0.5:
            # Appends written just before the kill: some are answered before it, and those
            # must be on disk.
            m = list(SHAPES)[int(unit(seed, "burst in", e.who, e.t) * len(SHAPES))]
            for i in range(20):
                op(e.t - 0.03, "feed.append", e.who, m=m, k=KINDS[i % 3], node="node" + str(i % 8), size="small")
        if e.kind not in RATES:
            events.append(e)
            continue
        if not alive(e.who, e.t):
            continue
        u, w = e.args["draw"], e.args["draw2"]
        m = list(SHAPES)[int(u * len(SHAPES))]
        if e.kind == "feed.append":
            burst = 1 if w < 0.6 else 2 + int(w * 40) % 4 if w < 0.9 else 10 + int(w * 1000) % 21
            for i in range(burst):
                v = unit(seed, "size", e.who, e.t, i)
                size = "over" if v < 0.01 else "badkind" if v < 0.02 else "large" if v < 0.03 else (
                    "medium" if v < 0.12 else "small")
                k = "note" if size == "badkind" else KINDS[int(unit(seed, "k", e.who, e.t, i) * 3)]
                node = "node" + str(int(unit(seed, "node", e.who, e.t, i) * 8))
                op(e.t, "feed.append", e.who, m=m, k=k, node=node, size=size)
        elif e.kind == "send":
            to = others[e.who][int(w * len(others[e.who]))]
            if u < 0.6:
                size_class, size = "small", int(200 + 2000 * w)
            elif u < 0.8:
                size_class, size = "medium", int(10_000 + 300_000 * w)
            elif u < 0.88:
                size_class, size = "big", int(1_000_000 + 2_500_000 * w)
            elif u < 0.92:
                size_class, size = "limit", MAX_REQUEST  # exactly what a machine reads
            else:
                size_class, size = "over", MAX_REQUEST + 1 + (int(w * 2_000_000) if u > 0.96 else 0)
            timeout = 20.0 if size_class in ("big", "limit") else [0.5, 2.0, 5.0, 10.0][int(w * 97) % 4]
            op(e.t, "send", e.who, to=to, size=size, size_class=size_class, timeout=timeout)
        elif e.kind == "feed.heads":
            op(e.t, e.kind, e.who, m=m)
        elif e.kind in ("feed.status", "net.status", "ticket"):
            op(e.t, e.kind, e.who)
        elif e.kind == "refollow":
            shape = SHAPES[m]
            if shape in ("chain", "star") and m in table[e.who]:
                # Unfollow, then follow the same machine again a little later.
                back = e.t + 3 + 12 * w
                if alive(e.who, e.t, back + 1) and back < span - 2:
                    op(e.t, "feed.unfollow", e.who, m=m)
                    op(back, "feed.follow", e.who, m=m, to=table[e.who][m])
            elif shape == "loose":
                if w < 0.25 and m in table[e.who]:
                    del table[e.who][m]
                    op(e.t, "feed.unfollow", e.who, m=m)
                else:
                    table[e.who][m] = others[e.who][int(w * 1000) % len(others[e.who])]
                    op(e.t, "feed.follow", e.who, m=m, to=table[e.who][m])
    events.sort(key=lambda e: e.t)  # stable: the order of the walk holds among equal times
    return Plan(seed, minutes, nat_a, "symmetric", delay_ms, names, events, table)
