#!/usr/bin/env python3
"""The swarm: six vesks (or more) behind two NATs and a relay in a NAT lab, each driven by
a model core that appends, follows, unfollows and sends, while the swarm kills and
restarts vesks, cuts and heals links, drops packets and restarts the relay. Once every
fault is healed and the world has settled, it checks that nothing was lost: answered
records, copies along every allowed follow, one answer per op, clean exits, memory, and
no key seed in any log.

    swarm.py --vesk BIN --relay BIN --make-cert BIN [--seed N] [--minutes M]

Prints its seed first; the same seed replays the same schedule of ops and faults
(`--plan` prints that schedule and exits). Exit status: 0 when nothing was lost, 1 when
a fault was found, 77 when no lab can be built here (not root, no namespaces), 2 when the
swarm itself could not run.
"""

import argparse
import base64
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from collections import Counter

sys.dont_write_bytecode = True  # nothing of a run lands in the source tree
import answers
import checks
import plan as planning
from lab import RELAY_ADDRESS, RELAY_URL, Lab, Relay, unavailable
from machine import Ledger, Machine

SKIP = 77
NAT_LAB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "nat-lab", "nat-lab")

# The vesk's limits that bound how long the world takes to settle once every fault is
# healed. A follower may have just gone to sleep in its longest backoff; its next poll may
# go out on a connection to a vesk that was killed, which lasts until the idle time-out;
# the second try dials, or is refused while the away mark lasts and sleeps its backoff
# again before it dials; a core may take a while to allow. A held poll ends with the first
# new record, so it adds nothing.
BACKOFF_MAX, IDLE_TIMEOUT, DIAL_LIMIT, AWAY_WINDOW, LATE_ALLOW = 30, 6, 10, 20, 10
QUIET_MAX = BACKOFF_MAX + IDLE_TIMEOUT + DIAL_LIMIT + AWAY_WINDOW + BACKOFF_MAX + DIAL_LIMIT + LATE_ALLOW
WRITE_LIMIT = 30
# Every op but "send" is answered at once, once the vesk is ready (up to 15 s after start).
OP_LIMIT = 45


def send_limit(timeout, machines):
    """A "send" makes at most two attempts, each: a wait for the one dial lock, which a dial
    to each other machine may hold for its limit first; its own dial; a stream that may not
    open before a dead connection ends at its idle time-out; the write limit; its time-out."""
    return 2 * (DIAL_LIMIT * (machines - 1) + DIAL_LIMIT + IDLE_TIMEOUT + WRITE_LIMIT + timeout)


def names_relay(ticket):
    """Whether a ticket text names the lab's relay (its URL is in the ticket's bytes)."""
    rest = ticket[len("endpoint"):].upper()
    try:
        return RELAY_URL.encode() in base64.b32decode(rest + "=" * (-len(rest) % 8))
    except ValueError:
        return False


class World:
    """The lab, the relay, the machines and what they have done. The machines' reader
    threads call the methods under "What the machines ask"; the main thread the rest."""

    def __init__(self, args, plan, run_dir):
        self.args, self.plan, self.seed, self.dir = args, plan, plan.seed, run_dir
        self.ledger = Ledger()
        self.temper = planning.temperament(self.seed, plan.machines)
        self.lab = Lab(args.nat_lab, f"sw{os.getpid() % 100000}{random.SystemRandom().randrange(16**4):04x}")
        cert = os.path.join(run_dir, "cert")
        self.relay = Relay(self.lab, args.relay, f"{cert}/cert.pem", f"{cert}/key.pem",
                           os.path.join(run_dir, "relay.out"), os.path.join(run_dir, "relay.log"))
        self.vesk_binary = args.vesk
        self.vesk_env = dict(os.environ, QUORVANE_VESK_RELAY_URLS=RELAY_URL, QUORVANE_VESK_RELAY_CA=f"{cert}/cert.pem",
                             NO_COLOR="1")
        self.vesk_env.pop("SPDLOG_LEVEL", None)
        if args.log_level:
            self.vesk_env["SPDLOG_LEVEL"] = args.log_level
        self.machines = {n: Machine(self, n, h, os.path.join(run_dir, n), os.path.join(run_dir, f"{n}.log"))
                         for n, h in plan.machines.items()}
        self.by_id = {}
        self.delivered = Counter()  # send id -> times it reached the other core
        self.faults_done = Counter()
        self.status = {}  # name -> its last feed.status result
        self.t0 = time.monotonic()
        self.quiet = 0.0

    # What the machines ask.

    def name_of(self, machine_id):
        return self.by_id.get(machine_id)

    def unit(self, *what):
        return planning.unit(self.seed, *what)

    def allow_of(self, owner, asker, m):
        if m not in planning.SHAPES:
            self.ledger.fault(f"{owner} was asked about {m!r}, a quorvane nobody follows")
            return "refuse"
        return planning.allow_of(self.seed, owner, asker, m)

    def allowed(self, owner, asker, m):
        return planning.allowed(self.seed, owner, asker, m)

    def reply_of(self, receiver, sid):
        return planning.reply_of(self.seed, self.temper[receiver], receiver, sid)

    def learn_ticket(self, machine, ticket):
        self.by_id[machine.id] = machine.name
        if names_relay(ticket):
            machine.ticket = ticket
        else:
            self.ledger.count("tickets without the relay")

    def check_answer(self, machine, op, line):
        answers.check_answer(self, machine, op, line)

    def names(self):
        return {m.id: n for n, m in self.machines.items()}

    # The run.

    def set_up(self):
        subprocess.run([self.args.make_cert, os.path.join(self.dir, "cert"), RELAY_ADDRESS], check=True,
                       capture_output=True)
        p = self.plan
        self.lab.up(p.nat_a, p.nat_b, p.delay_ms)
        self.relay.start()
        for m in self.machines.values():
            m.start()
        for m in self.machines.values():
            if not m.run.ready.wait(40):
                raise RuntimeError(f"{m.name} did not say ready (see {m.log_path})")
            if not m.ticket:
                raise RuntimeError(f"{m.name}'s first ticket does not name the relay")
        print(f"lab {self.lab.name} up: NA {p.nat_a}, NB {p.nat_b}, {p.delay_ms} ms each way on each public link "
              f"(constant: no netem here); {', '.join(f'{n} in {h}' for n, h in p.machines.items())}", flush=True)

    def play(self):
        self.t0 = time.monotonic()
        for e in self.plan.events:
            wait = self.t0 + e.t - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self.do(e)

    def do(self, e):
        if e.kind in ("kill", "restart", "relay.stop", "relay.start") or e.kind.endswith(".on"):
            print(f"[{time.monotonic() - self.t0:6.1f}s] {e.kind} {e.who}{' ' if e.args else ''}{e.args or ''}",
                  flush=True)
        if e.kind == "kill":
            if self.machines[e.who].alive():  # else it ended by itself, which is reported
                self.machines[e.who].kill()
                self.faults_done["kill -9 of a vesk"] += 1
        elif e.kind == "restart":
            self.machines[e.who].start()
        elif e.kind == "relay.stop":
            self.relay.stop(e.args["how"])
            self.faults_done[f"relay restart ({e.args['how']})"] += 1
        elif e.kind == "relay.start":
            self.relay.start()
        elif e.kind in ("cut.on", "cut.off"):
            self.lab.link(e.who, up=e.kind == "cut.off")
            self.faults_done["public link down"] += e.kind == "cut.on"
        elif e.kind in ("udp.on", "udp.off"):
            self.lab.block_udp(e.who, e.kind == "udp.on")
            self.faults_done["UDP blocked on a public link"] += e.kind == "udp.on"
        elif e.kind in ("loss.on", "loss.off"):
            self.lab.loss(e.who, e.args.get("percent"))
            self.faults_done["packet loss on a public link"] += e.kind == "loss.on"
        else:
            self.write_op(e)

    def write_op(self, e):
        m, a = self.machines[e.who], dict(e.args)
        op_id = a.pop("op")
        if not m.alive():  # it ended by itself, which is reported already
            self.ledger.count("ops not written (vesk down)")
            return
        line, limit = {"op": e.kind}, OP_LIMIT
        if e.kind == "feed.append":
            body = planning.append_body(self.seed, op_id, a["size"])
            a["body"] = checks.digest(body)  # what the check compares, without keeping large bodies
            a["ascii"] = self.unit("ascii", op_id) < 0.5
            a["expect"] = {"over": "a record is at most 1024 KiB of text; this one is ",
                           "badkind": "no record kind note"}.get(a["size"])
            line.update(m=a["m"], k=a["k"], node=a["node"], body=body)
        elif e.kind == "send":
            body = planning.send_body(e.who, op_id, a["size"])
            a.update(sid=op_id, pad=len(body["pad"]))
            line.update(ticket=self.machines[a["to"]].ticket, body=body, timeout=a["timeout"])
            limit = send_limit(a["timeout"], len(self.machines))
        elif e.kind == "feed.follow":
            line.update(m=a["m"], ticket=self.machines[a["to"]].ticket)
        elif "m" in a:
            line.update(m=a["m"])
        m.write(op_id, line, a, limit)

    def heal(self):
        """Undoes whatever fault is still on (none, when the schedule ran to its end), and
        starts again a vesk that ended by itself, so that the others' checks still hold."""
        for host in planning.NATS:
            self.lab.link(host, up=True)
            for table in ("swarm_udp", "swarm_loss"):
                self.lab.drop_table("N" + host, table)
        if self.relay.proc is None:
            self.relay.start()
        for name, m in self.machines.items():
            if not m.alive():
                m.start()
                for q, to in sorted(self.plan.follows[name].items()):
                    m.write(f"h{m.run.index}{name}{q}", {"op": "feed.follow", "m": q,
                                                         "ticket": self.machines[to].ticket}, {"m": q, "to": to},
                            OP_LIMIT)

    def settle(self):
        """Waits until every op is answered or past its time, every allowed follower holds
        what it should and every follower's status says so; after QUIET_MAX, only until
        every op is answered or past its time."""
        start, probes, complete = time.monotonic(), 0, False
        while True:
            time.sleep(5)
            now = time.monotonic()
            with self.ledger.lock:
                if any(op.answer is None and not op.excluded and now < op.deadline for op in self.ledger.ops.values()):
                    continue
            over = now - start > QUIET_MAX
            stores = {n: checks.read_store(os.path.join(m.home, "feeds.sqlite"), full=False)
                      for n, m in self.machines.items()}
            lacking, _ = checks.replication_faults(self.names(), self.plan.follows, self.allowed, stores, full=False)
            if not lacking and not complete:
                complete = True
                print(f"[{now - self.t0:6.1f}s] every follower holds what it should", flush=True)
            if lacking and not over:
                continue
            probes += 1
            self.status = {}
            for m in self.machines.values():
                if m.alive():
                    m.write(f"p{probes}{m.name}", {"op": "feed.status"}, {}, OP_LIMIT)
            time.sleep(2)
            trouble = answers.status_trouble(self)
            if not trouble or over:
                self.quiet = time.monotonic() - start
                for t in trouble:
                    self.ledger.fault(t)
                return

    def stop(self):
        for m in self.machines.values():
            if m.alive():
                m.stop()
        if self.relay.proc is not None:
            self.relay.stop("term")

    def tear_down(self):
        """Ends what is still running of ours, by pid, and takes the lab down."""
        for m in self.machines.values():
            if m.run is not None and m.run.proc.poll() is None:
                m.run.ended = m.run.ended or "killed at tear-down"
                m.run.proc.kill()
                m.run.proc.wait()
        if self.relay.proc is not None and self.relay.proc.poll() is None:
            self.relay.proc.kill()
            self.relay.proc.wait()
        self.lab.down()

    # The checks, once every vesk has stopped.

    def check(self):
        fault, figures = self.ledger.fault, Counter()
        stores = {n: checks.read_store(os.path.join(m.home, "feeds.sqlite")) for n, m in self.machines.items()}
        for n, m in self.machines.items():
            appends = {op.id: op for op in self.ledger.ops.values() if op.machine == n and op.kind == "feed.append"}
            own, checked = checks.own_faults(n, m.id, stores[n], appends)
            for t in checks.chain_faults(n, stores[n]) + own:
                fault(t)
            figures["own records checked against their appends"] += checked
            figures["records held by all"] += len(stores[n])
        copies, figures["copies compared byte for byte"] = checks.replication_faults(
            self.names(), self.plan.follows, self.allowed, stores)
        for t in copies:
            fault(t)
        now = time.monotonic()
        for op in sorted(self.ledger.ops.values(), key=lambda o: o.written):
            if op.excluded:
                continue
            if op.answer is None:
                fault(f"{op.machine}'s {op.kind} {op.id} (run {op.run}, written at "
                      f"{op.written - self.t0:.1f} s) got no answer in {now - op.written:.0f} s")
            elif op.answered > op.deadline:
                fault(f"{op.machine}'s {op.kind} {op.id} (written at {op.written - self.t0:.1f} s) was answered "
                      f"after {op.answered - op.written:.0f} s: {str(op.answer)[:200]}")
        for sid in self.delivered:
            op = self.ledger.ops.get(sid)
            if op is not None and op.args["size_class"] == "over":
                fault(f"{op.machine}'s send {sid} over the limit reached {op.args['to']}'s core")
        for n, m in self.machines.items():
            for run in m.runs:  # a run that ended by itself is reported when it ends
                want = {"killed": -signal.SIGKILL, "stopped": 0}.get(run.ended)
                if want is not None and run.proc.returncode != want:
                    fault(f"{n}'s run {run.index} ({run.ended}) ended with status {run.proc.returncode}; "
                          f"see {m.log_path}")
        for how, status, _ in self.relay.runs:
            if status != (-signal.SIGKILL if how == "kill" else 0):
                fault(f"the relay, ended with {how}, ended with status {status}; see {self.relay.log_path}")
        for n, m in self.machines.items():
            if m.run.vm_hwm_kib > self.args.vesk_memory_mib * 1024:
                fault(f"{n}'s peak resident memory {m.run.vm_hwm_kib // 1024} MiB is over "
                      f"{self.args.vesk_memory_mib} MiB")
        if self.relay.runs[-1][2] > self.args.relay_memory_mib * 1024:
            fault(f"the relay's peak resident memory {self.relay.runs[-1][2] // 1024} MiB is over "
                  f"{self.args.relay_memory_mib} MiB")
        keys = {}
        for n, m in self.machines.items():
            with open(os.path.join(m.home, "vesk.key"), "rb") as f:
                keys[n] = f.read()
        logs = [os.path.join(self.dir, f) for f in os.listdir(self.dir) if f.endswith((".log", ".out"))]
        for t in checks.secret_faults(keys, logs):
            fault(t)
        return figures

    def report(self, figures):
        c, ops = self.ledger.counts, list(self.ledger.ops.values())
        written = Counter(op.kind for op in ops)
        slowest = {}
        for op in ops:
            if op.answered is not None and op.answered - op.written > slowest.get(op.kind, (0, None))[0]:
                slowest[op.kind] = (op.answered - op.written, op)
        edges = Counter(self.allow_of(b, a, m) for a, t in self.plan.follows.items() for m, b in t.items())
        vesk_peak = max(r.vm_hwm_kib for m in self.machines.values() for r in m.runs)
        survivors = max(m.run.vm_hwm_kib for m in self.machines.values())
        relay_peak = max(hwm for _, _, hwm in self.relay.runs)

        def counted(prefix):
            return ", ".join(f"{k[len(prefix):]} {v}" for k, v in sorted(c.items()) if k.startswith(prefix))

        print("== figures")
        print(f"seed {self.seed}, {self.plan.minutes} min of ops and faults, plan {self.plan.digest()}, "
              f"quiet period {self.quiet:.0f} s (bound {QUIET_MAX} s)")
        print(f"ops: {len(ops)} written ({', '.join(f'{k} {v}' for k, v in sorted(written.items()))})")
        print(f"answers: {sum(op.answer is not None for op in ops)} counted, one each; "
              f"{sum(op.excluded for op in ops)} ops excluded (written to a vesk killed, or ended by itself, before it answered); "
              f"{c.get('requests to cores', 0)} requests to the cores")
        print(f"sends by size: {counted('sends ')}")
        print(f"faults injected: {', '.join(f'{k} {v}' for k, v in sorted(self.faults_done.items()))}")
        print(f"records: {', '.join(f'{k} {v}' for k, v in sorted(figures.items()))}; "
              f"feed.new events {c.get('feed.new events', 0)}")
        print(f"follows at the end: {', '.join(f'{k} {v}' for k, v in sorted(edges.items()))}; "
              f"feed.allow answers: {counted('feed.allow ')}")
        print(f"paths seen in net.status: {counted('paths seen: ')}")
        print("slowest answers: " + ", ".join(
            f"{k} {t:.1f} s" + (f" (time-out {op.args['timeout']} s)" if k == "send" else "")
            for k, (t, op) in sorted(slowest.items())))
        print(f"peak resident memory: vesk {vesk_peak // 1024} MiB (survivors {survivors // 1024} MiB, "
              f"bound {self.args.vesk_memory_mib} MiB), relay {relay_peak // 1024} MiB "
              f"(bound {self.args.relay_memory_mib} MiB)")
        if c.get("tickets without the relay"):
            print(f"tickets without the relay: {c['tickets without the relay']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vesk", help="the quorvane-vesk program")
    ap.add_argument("--relay", help="the quorvane-relay program")
    ap.add_argument("--make-cert", help="the make_test_cert program")
    ap.add_argument("--nat-lab", default=NAT_LAB)
    ap.add_argument("--seed", type=int, help="replays the run of this seed (default: a random one)")
    ap.add_argument("--minutes", type=float, default=2, help="how long ops and faults go on (default 2)")
    ap.add_argument("--machines", type=int, default=6)
    ap.add_argument("--vesk-memory-mib", type=int, default=160, help="bound on a vesk's peak resident memory")
    ap.add_argument("--relay-memory-mib", type=int, default=64, help="bound on the relay's peak resident memory")
    ap.add_argument("--log-level", help="SPDLOG_LEVEL for the vesks, e.g. quorvane_net=debug")
    ap.add_argument("--plan", action="store_true", help="prints the schedule of the seed and exits")
    ap.add_argument("--keep", action="store_true", help="keeps the homes and logs even when nothing was lost")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 2**31)
    print(f"swarm seed {seed} (replay: --seed {seed} --minutes {args.minutes} --machines {args.machines})",
          flush=True)
    if args.machines < 6:
        ap.error("--machines: at least 6")
    plan = planning.make_plan(seed, args.minutes, args.machines)
    print(f"plan {plan.digest()}: {len(plan.events)} events", flush=True)
    if args.plan:
        try:
            for e in plan.events:
                print(f"{e.t:8.3f} {e.kind:14} {e.who:3} {e.args}")
        except BrokenPipeError:  # read by `head`: the rest goes nowhere
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    if not (args.vesk and args.relay and args.make_cert):
        ap.error("--vesk, --relay and --make-cert are needed")
    why = unavailable()
    if why:
        print(f"SKIP: {why}")
        return SKIP

    def interrupted(signum, _):
        raise KeyboardInterrupt(signal.Signals(signum).name)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    # A vesk that crashes leaves a core dump in its home, when the system writes them there.
    resource.setrlimit(resource.RLIMIT_CORE, (resource.getrlimit(resource.RLIMIT_CORE)[1],) * 2)
    run_dir = tempfile.mkdtemp(prefix="quorvane-swarm-")
    world = World(args, plan, run_dir)
    try:
        world.set_up()
        world.play()
        world.heal()
        print(f"[{time.monotonic() - world.t0:6.1f}s] healed; settling (at most {QUIET_MAX} s)", flush=True)
        world.settle()
        world.stop()
        figures = world.check()
    except KeyboardInterrupt as e:
        print(f"interrupted ({e}); taking the lab down (homes and logs in {run_dir})", flush=True)
        return 130
    except Exception as e:  # the swarm's own failure, not the vesk's: no verdict
        traceback.print_exc()
        print(f"the swarm could not run: {e} (homes and logs in {run_dir})", flush=True)
        return 2
    finally:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)  # the tear-down runs to its end
        world.tear_down()
    world.report(figures)
    faults = world.ledger.faults
    if faults or args.keep:
        print(f"homes and logs kept in {run_dir}")
    else:
        shutil.rmtree(run_dir, ignore_errors=True)
    if faults:
        print(f"FAILED: {len(faults)} fault(s), the first: {faults[0]}")
        return 1
    print("PASSED: nothing lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
