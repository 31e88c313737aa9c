"""The swarm's network: a NAT lab (tests/tools/nat-lab) with hosts A and B behind their
NATs and the relay program on host R, and the faults the swarm puts on the NATs' public
links. Processes run in a host through `nat-lab exec`, which becomes the program itself,
so a Popen's pid is the program's pid.
"""

import os
import signal
import subprocess
import time

from machine import vm_hwm_kib

RELAY_ADDRESS = "198.18.0.10"
RELAY_URL = f"https://{RELAY_ADDRESS}/"


def unavailable():
    """Why no lab can be built here; empty when one can."""
    if os.geteuid() != 0:
        return "the NAT lab needs root (network namespaces and nftables)"
    probe = f"swarm-probe-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return "this machine cannot create network namespaces"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    if subprocess.run(["sh", "-c", "command -v nft"], capture_output=True).returncode != 0:
        return "the NAT lab needs nft (the nftables package)"
    return ""


class Lab:
    def __init__(self, tool, name):
        self.tool, self.name, self.up_ = tool, name, False

    def up(self, nat_a, nat_b, delay_ms):
        self.up_ = True  # a failed "up" cleans up after itself; "down" is harmless then
        self._tool("up", self.name, "--nat-a", nat_a, "--nat-b", nat_b, "--delay", str(delay_ms))

    def down(self):
        if self.up_:
            subprocess.run([self.tool, "down", self.name, "--kill"], capture_output=True, timeout=120)
            self.up_ = False

    def popen(self, host, command, **kwargs):
        return subprocess.Popen([self.tool, "exec", self.name, host, "--", *command], start_new_session=True,
                                **kwargs)

    def run(self, host, command, stdin=None):
        p = subprocess.run([self.tool, "exec", self.name, host, "--", *command], input=stdin, capture_output=True,
                           text=True, timeout=60)
        if p.returncode != 0:
            raise RuntimeError(f"in {host}: {' '.join(command)}: {p.stderr.strip()}")

    def _tool(self, *args):
        p = subprocess.run([self.tool, *args], capture_output=True, text=True, timeout=300)
        if p.returncode != 0:
            raise RuntimeError(f"nat-lab {' '.join(args)}: {p.stderr.strip()}")

    # Faults on the public link of the NAT in front of `host` ("A" or "B").

    def link(self, host, up):
        self.run("N" + host, ["ip", "link", "set", "wan", "up" if up else "down"])

    def block_udp(self, host, on):
        """Drops every UDP packet through the NAT's public link: direct paths die, the relay
        (TCP) still carries."""
        self._table("N" + host, "swarm_udp", on, [
            "chain forward { type filter hook forward priority -10; policy accept;",
            '  iifname "wan" meta l4proto udp drop;',
            '  oifname "wan" meta l4proto udp drop; }'])

    def loss(self, host, percent):
        """Drops `percent` of the packets each way on the NAT's public link; None stops it."""
        bp = int(percent * 100) if percent else 0
        self._table("N" + host, "swarm_loss", percent is not None, [
            "chain in { type filter hook prerouting priority -320; policy accept;",
            f'  iifname "wan" numgen random mod 10000 < {bp} drop; }}',
            "chain out { type filter hook postrouting priority 320; policy accept;",
            f'  oifname "wan" numgen random mod 10000 < {bp} drop; }}'])

    def drop_table(self, nat, table):
        """Removes a table of the swarm's rules from a NAT, if it is there."""
        subprocess.run([self.tool, "exec", self.name, nat, "--", "nft", "delete", "table", "ip", table],
                       capture_output=True, timeout=60)

    def _table(self, nat, table, on, lines):
        if on:
            self.run(nat, ["nft", "-f", "-"], stdin="\n".join([f"table ip {table} {{", *lines, "}", ""]))
        else:
            self.run(nat, ["nft", "delete", "table", "ip", table])


class Relay:
    """The relay program in R, on port 443 of the lab's public address."""

    def __init__(self, lab, binary, cert, key, out_path, log_path):
        self.lab, self.binary, self.cert, self.key = lab, binary, cert, key
        self.out_path, self.log_path = out_path, log_path
        self.proc, self.runs = None, []  # runs: (how the swarm ended it, exit status, VmHWM KiB)

    def start(self, limit=15):
        before = self._listening()
        with open(self.out_path, "a") as out, open(self.log_path, "a") as log:
            self.proc = self.lab.popen("R", [self.binary, "--cert", self.cert, "--key", self.key, "--listen",
                                             RELAY_ADDRESS], stdin=subprocess.DEVNULL, stdout=out, stderr=log)
        deadline = time.monotonic() + limit
        while self._listening() == before:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the relay did not start listening (see {self.log_path})")
            time.sleep(0.1)

    def stop(self, how):
        """Ends the relay by pid: "kill" (SIGKILL) or "term" (SIGTERM, which it handles)."""
        hwm = vm_hwm_kib(self.proc.pid)
        os.kill(self.proc.pid, signal.SIGKILL if how == "kill" else signal.SIGTERM)
        try:
            status = self.proc.wait(15)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            status = f"still running 15 s after SIGTERM ({self.proc.wait()})"
        self.runs.append((how, status, hwm))
        self.proc = None

    def _listening(self):
        try:
            with open(self.out_path) as f:
                return f.read().count("listening on")
        except OSError:
            return 0
