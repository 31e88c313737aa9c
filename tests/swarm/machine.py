"""One machine of the swarm: a vesk process in a lab host, started again on the same home
after a kill, and the model core that drives it through its pipes.

Each start is a Run. Two threads serve a run: one reads the vesk's lines (answers,
requests, events) and one writes the core's lines, some of them later than others (a core
that answers a request late). Every op the core writes goes into the Ledger, which
matches it with its one answer.
"""

import heapq
import json
import os
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Op:
    id: str
    kind: str
    machine: str
    run: int
    written: float
    deadline: float
    args: dict
    answer: dict = None
    answered: float = None
    excluded: bool = False  # written to a run that was killed (or crashed) before it answered


class Ledger:
    """Every op written, its answer, and what went wrong. Any thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ops = {}
        self.faults = []
        self.counts = {}

    def fault(self, text):
        with self.lock:
            self.faults.append(text)
        print(f"FAULT: {text}", flush=True)

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def add(self, op):
        with self.lock:
            self.ops[op.id] = op

    def take_answer(self, machine, run, line):
        """The op an answer line belongs to, once; None (and a fault) otherwise."""
        with self.lock:
            op = self.ops.get(line.get("id")) if isinstance(line.get("id"), str) else None
            ok = op is not None and op.machine == machine and op.run == run and op.answer is None
            if ok:
                op.answer, op.answered = line, time.monotonic()
        if not ok:
            what = "a second answer" if op is not None and op.answer is not None else "an answer to no op it was given"
            self.fault(f"{machine} (run {run}) wrote {what}: {json.dumps(line)[:300]}")
            return None
        return op


class Writer:
    """Writes lines to a run's standard input, each no earlier than its due time."""

    def __init__(self, pipe):
        self.pipe, self.heap, self.serial = pipe, [], 0
        self.cv = threading.Condition()
        self.closing = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def put(self, line, delay=0.0):
        with self.cv:
            self.serial += 1
            heapq.heappush(self.heap, (time.monotonic() + delay, self.serial, line))
            self.cv.notify()

    def close(self):
        """Writes what is due now, drops what is due later, and closes the pipe."""
        with self.cv:
            self.closing = True
            self.cv.notify()
        self.thread.join(60)

    def _loop(self):
        while True:
            with self.cv:
                while True:
                    now = time.monotonic()
                    if self.heap and self.heap[0][0] <= now:
                        line = heapq.heappop(self.heap)[2]
                        break
                    if self.closing:
                        self._close_pipe()
                        return
                    self.cv.wait(self.heap[0][0] - now if self.heap else None)
            try:
                self.pipe.write(line)
                self.pipe.flush()
            except (BrokenPipeError, ValueError, OSError):
                with self.cv:
                    self.closing, self.heap = True, []

    def _close_pipe(self):
        try:
            self.pipe.close()
        except OSError:
            pass


@dataclass
class Run:
    index: int
    proc: subprocess.Popen
    writer: Writer
    reader: threading.Thread = None
    ready: threading.Event = field(default_factory=threading.Event)
    ended: str = ""  # "killed", "stopped" (by the swarm) or "by itself"; empty while it runs
    vm_hwm_kib: int = 0


def vm_hwm_kib(pid):
    """Peak resident memory of a live process, in KiB; 0 when it cannot be read."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Machine:
    """A vesk and its model core. `world` gives the names of machines by id, the cores'
    decisions and the checks of answers (see swarm.World)."""

    def __init__(self, world, name, host, home, log_path):
        self.world, self.name, self.host, self.home, self.log_path = world, name, host, home, log_path
        self.runs = []
        self.id = ""
        self.ticket = ""  # the newest ticket that names the relay
        self.last_seq = {}  # quorvane -> highest seq answered to an append
        self.run_seq = {}  # (run, quorvane) -> highest seq answered in that run
        self.pending = []  # ops answered in the order written (all but "send" and "net.status")

    @property
    def run(self):
        return self.runs[-1] if self.runs else None

    def alive(self):
        return self.run is not None and not self.run.ended and self.run.proc.poll() is None

    def start(self):
        index = len(self.runs) + 1
        with open(self.log_path, "a") as log:
            log.write(f"== swarm: {self.name} run {index} starts at {time.strftime('%H:%M:%S')}\n")
            log.flush()
            os.makedirs(self.home, exist_ok=True)
            proc = self.world.lab.popen(self.host, [self.world.vesk_binary, self.home], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=log, env=self.world.vesk_env, cwd=self.home)
        run = Run(index, proc, Writer(proc.stdin))
        run.reader = threading.Thread(target=self._read, args=(run,), daemon=True)
        self.runs.append(run)
        self.pending = []
        run.reader.start()
        return run

    def kill(self):
        """kill -9 by pid; ops it had not answered are excluded from the checks."""
        run = self.run
        run.vm_hwm_kib = vm_hwm_kib(run.proc.pid)
        run.ended = "killed"
        os.kill(run.proc.pid, signal.SIGKILL)
        run.proc.wait()
        run.writer.close()
        run.reader.join(10)
        self._exclude_unanswered(run)

    def _exclude_unanswered(self, run):
        with self.world.ledger.lock:
            for op in self.world.ledger.ops.values():
                if op.machine == self.name and op.run == run.index and op.answer is None:
                    op.excluded = True

    def stop(self, limit=20):
        """Closes standard input and waits for the vesk to end by itself."""
        run = self.run
        run.vm_hwm_kib = vm_hwm_kib(run.proc.pid)
        run.ended = "stopped"
        run.writer.close()
        try:
            run.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.world.ledger.fault(f"{self.name} did not end within {limit} s of its standard input closing")
            os.kill(run.proc.pid, signal.SIGKILL)
            run.proc.wait()
        run.reader.join(10)

    def write(self, op_id, line, args, limit):
        """Writes one op; its answer is owed within `limit` seconds."""
        run = self.run
        line = dict(line, id=op_id)
        op = Op(op_id, line["op"], self.name, run.index, time.monotonic(), time.monotonic() + limit, args)
        self.world.ledger.add(op)
        if op.kind not in ("send", "net.status"):
            with self.world.ledger.lock:
                self.pending.append(op_id)
        run.writer.put((json.dumps(line, ensure_ascii=args.get("ascii", True)) + "\n").encode())
        return op

    # What the vesk writes.

    def _read(self, run):
        first = True
        for raw in run.proc.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                self.world.ledger.fault(f"{self.name} wrote a line that is not JSON: {raw[:200]!r}")
                continue
            if not isinstance(line, dict):
                self.world.ledger.fault(f"{self.name} wrote a line that is not an object: {raw[:200]!r}")
            elif first:
                self._ready(run, line)
            elif line.get("op") == "request":
                self._request(run, line)
            elif line.get("op") == "feed.new":
                self.world.ledger.count("feed.new events")
            elif "op" not in line and "id" in line:
                self._answer(run, line)
            else:
                self.world.ledger.fault(f"{self.name} wrote an unexpected line: {raw[:300]!r}")
            first = False
        if not run.ended:
            status = run.proc.wait()
            run.ended = "by itself"
            self._exclude_unanswered(run)  # what it owed is part of the fault reported here
            with open(self.log_path, errors="replace") as log:
                lines = log.read().split(f"== swarm: {self.name} run {run.index} ")[-1].splitlines()[1:]
            tail = "\n".join(lines[-10:]) or "(nothing)"
            self.world.ledger.fault(f"{self.name}'s run {run.index} ended by itself with status {status} "
                                    f"(a core dump, if any, is in {self.home}); the end of {self.log_path}:\n{tail}")

    def _ready(self, run, line):
        if line.get("op") != "ready" or not isinstance(line.get("ticket"), str):
            self.world.ledger.fault(f"{self.name}'s first line is not \"ready\": {json.dumps(line)[:300]}")
            return
        if self.id and line["id"] != self.id:
            self.world.ledger.fault(f"{self.name} came back with another id: {line['id']} after {self.id}")
        self.id = line["id"]
        self.world.learn_ticket(self, line["ticket"])
        run.ready.set()

    def _answer(self, run, line):
        op = self.world.ledger.take_answer(self.name, run.index, line)
        if op is None:
            return
        if op.kind not in ("send", "net.status"):
            with self.world.ledger.lock:
                head = self.pending.pop(0) if self.pending else None
            if head != op.id:
                self.world.ledger.fault(f"{self.name} answered {op.id} ({op.kind}) before {head}")
        self.world.check_answer(self, op, line)

    def _request(self, run, line):
        """The model core: a feed.allow question, or another core's request."""
        asker = self.world.name_of(line.get("from"))
        try:
            body = json.loads(line.get("body"))
        except (TypeError, ValueError):
            body = None
        if asker is None or not isinstance(body, dict):
            self.world.ledger.fault(f"{self.name} was asked something no swarm core sent: {json.dumps(line)[:300]}")
            return
        self.world.ledger.count("requests to cores")
        if line.get("sig") == "" and body.get("op") == "feed.allow":
            decision = self.world.allow_of(self.name, asker, body.get("quorvane"))
            self.world.ledger.count(f"feed.allow {decision}")
            answer = {"ok": decision != "refuse"} if decision != "ignore" else None
            delay = 2 + 8 * self.world.unit("late allow", self.name, line["id"], run.index) if decision == "late" else 0
        else:
            if body.get("from") != asker:
                self.world.ledger.fault(f"{self.name} got a request from {asker} whose body says {body.get('from')}")
            with self.world.ledger.lock:
                self.world.delivered[body.get("sid")] += 1
            delay = self.world.reply_of(self.name, body.get("sid"))
            answer = {"by": self.name, "echo": body.get("sid"), "len": len(body.get("pad", ""))}
        if answer is not None and delay is not None:
            run.writer.put((json.dumps({"id": line["id"], "result": answer}) + "\n").encode(), delay)
