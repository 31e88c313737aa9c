"""What the model cores expect of the vesk's answers: each answer is checked as it arrives,
and the followers' statuses once the world has settled."""

REFUSAL = "this machine shares no such quorvane with you"
NOT_ANSWERED = "the other machine did not answer: "
TOO_BIG = NOT_ANSWERED + "the request is "


def check_answer(world, machine, op, line):
    """Faults an answer that is not what the op should get. Runs on the machine's reader
    thread, in the order of the answers."""
    a, fault = op.args, world.ledger.fault
    result, error = line.get("result"), line.get("error")
    where = f"{machine.name}'s {op.kind} {op.id}"
    if op.kind == "feed.append":
        if a.get("expect"):
            if not (isinstance(error, str) and error.startswith(a["expect"])):
                fault(f"{where} ({a['size']}) was answered {str(line)[:200]}, not {a['expect']!r}…")
            return
        if not isinstance(result, dict) or not isinstance(result.get("seq"), int):
            fault(f"{where} failed: {str(line)[:200]}")
            return
        # Within a run the seqs of a quorvane follow each other; after a kill they go on
        # above every answered one.
        last = machine.last_seq.get(a["m"], 0)
        run_last = machine.run_seq.get((op.run, a["m"]))
        if result["seq"] <= last or (run_last is not None and result["seq"] != run_last + 1):
            fault(f"{where} in {a['m']!r} was answered seq {result['seq']} after seq {last}")
        machine.last_seq[a["m"]] = machine.run_seq[(op.run, a["m"])] = result["seq"]
    elif op.kind == "feed.heads":
        held = (result or {}).get("heads", {}).get(machine.id, 0)
        if held < machine.last_seq.get(a["m"], 0):
            fault(f"{where}: holds seq {held} of its own feed in {a['m']!r}, "
                  f"after answering an append with seq {machine.last_seq[a['m']]}")
    elif op.kind == "feed.follow":
        if (result or {}).get("peer") != world.machines[a["to"]].id:
            fault(f"{where} of {a['to']} was answered {str(line)[:200]}")
    elif op.kind == "feed.unfollow":
        if result != {"ok": True}:
            fault(f"{where} was answered {str(line)[:200]}")
    elif op.kind in ("feed.status", "ticket"):
        if (result or {}).get("key" if op.kind == "feed.status" else "id") != machine.id:
            fault(f"{where} was answered {str(line)[:200]}")
        elif op.kind == "feed.status":
            world.status[machine.name] = result
        else:
            world.learn_ticket(machine, result.get("ticket", ""))
    elif op.kind == "net.status":
        if not isinstance((result or {}).get("machines"), dict):
            fault(f"{where} was answered {str(line)[:200]}")
        else:
            for path in result["machines"].values():
                world.ledger.count(f"paths seen: {path.get('path')}")
    elif op.kind == "send":
        _check_send(world, where, op, result, error)


def _check_send(world, where, op, result, error):
    """A send over the limit is refused at once, naming its size; any other gets the other
    core's answer (only one it gave), the other vesk's refusal, or an error."""
    a, fault = op.args, world.ledger.fault
    outcome = "failed"
    if a["size_class"] == "over":
        outcome = "refused as too large"
        if not (isinstance(error, str) and error.startswith(f"{TOO_BIG}{a['size']} bytes")):
            fault(f"{where} of {a['size']} bytes was answered {str(error or result)[:200]}")
        elif op.answered - op.written > 5:
            fault(f"{where} of {a['size']} bytes was refused only after {op.answered - op.written:.0f} s")
    elif error is not None:
        if not isinstance(error, str) or not error.startswith(NOT_ANSWERED) or error.startswith(TOO_BIG):
            fault(f"{where} ({a['size']} bytes) failed with {str(error)[:200]}")
    elif isinstance(result, dict) and result.get("ok") is False:
        outcome = "refused by the other vesk"
        text = str(result.get("text"))
        if "could not take that" in text and "the core did not answer" not in text:
            fault(f"{where} ({a['size']} bytes) was refused by {a['to']}'s vesk: {text[:200]}")
    elif result == {"by": a["to"], "echo": a["sid"], "len": a["pad"]}:
        outcome = "answered"
        if world.reply_of(a["to"], a["sid"]) is None:
            fault(f"{where} got an answer that {a['to']}'s core never gave")
    else:
        fault(f"{where} got a result no core gave: {str(result)[:200]}")
    world.ledger.count(f"sends {a['size_class']}: {outcome}")


def status_trouble(world):
    """What the followers' last statuses say that they should not once the world has
    settled: an allowed follower connected without error, a refused one refused, one whose
    question is never answered not connected; nothing followed that was unfollowed."""
    out = []
    for f, table in sorted(world.plan.follows.items()):
        following = world.status.get(f, {}).get("following")
        if following is None:
            out.append(f"{f} gave no feed.status at the end")
            continue
        for m in sorted(set(table) | set(following)):
            s = following.get(m)
            if m not in table or s is None:
                out.append(f"{f} {'follows' if s else 'does not follow'} {m!r} at the end: {s}")
                continue
            decision = world.allow_of(table[m], f, m)
            want = {"allow": (True, ""), "late": (True, ""), "refuse": (False, REFUSAL)}.get(decision)
            got = (s.get("connected"), s.get("error"))
            if s.get("peer") != world.machines[table[m]].id or (want and got != want) or (
                    decision == "ignore" and (got[0] or not got[1])):
                out.append(f"{f}'s follower of {table[m]} for {m!r} ({decision}) reports {got} at the end")
    return out
