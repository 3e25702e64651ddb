"""Crash and resume: a process running a durable workflow on PostgreSQL is killed with SIGKILL at
a random moment, and a new process resumes the instance until it completes.

Each round starts a child process that takes up a fresh instance (it runs it when the store does
not know it, resumes it otherwise, and keeps resuming through the delay and the signal wait),
kills it at a random moment within the round's expected length, reads the stored snapshot, and
starts a second child that must finish the instance. The signal is sent once, before the start or
at a random moment. A round passes when
  - the output equals the in-process engine's output for the same input and signal;
  - no task whose result was stored at the kill began again afterwards;
  - the tasks that had begun but were not stored at the kill form one step (a chain task, or
    tasks of the fork), and only they ran twice;
  - the second child ends within a generous deadline (a hang, say a lost signal, is a failure).
At the end every instance's history versions must run 1, 2, ..., n. Several rounds run at once.

The workflow waits for the signal first, so that its payload (the only value a signal wait passes
on) flows through every task into the output:
  gate (signal wait) -> prepare -> flaky (fails its first attempt, retried) -> rest (delay)
    -> fork [left] [right_a -> right_b] -> merge (join) -> finish
"""

import argparse
import concurrent.futures
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import _korvel as korvel
from trial_support import (Database, EffectLog, Verdict, end_processes, in_process_output,
                           parse_args, read_effects, recorded, sleep_until, spawn,
                           stored_task_ids)

BRANCHES = [["left"], ["right_a", "right_b"]]
# The steps a kill can fall into: each chain task alone, the fork's tasks together.
STEPS = [{"prepare"}, {"flaky"}, {"left", "right_a", "right_b"}, {"merge"}, {"finish"}]
TASK_IDS = set().union(*STEPS)
SIGNAL = "go"

HANG_DEADLINE = 60  # seconds a resuming child may take; only a hang comes near it
SIGNAL_POLL = 0.05  # seconds between resumes of an instance that awaits its signal
ROUNDS_AT_ONCE = max(1, min(4, (os.cpu_count() or 2) // 2))

# Pure task bodies: the reference run and the children share them, so that only the engine
# differs. The instance id travels in every value (the join input holds it in its branches).
BODIES = {
    "prepare": lambda v: {**v, "prepared": v["n"] * 3},
    "flaky": lambda v: {**v, "checked": v["prepared"] + 1},
    "left": lambda v: {"instance": v["instance"], "left": v["checked"] * 2},
    "right_a": lambda v: {"instance": v["instance"], "right": v["checked"] + 5},
    "right_b": lambda v: {**v, "right": v["right"] * 7},
    "merge": lambda joined: {"instance": joined["left"]["instance"],
                             "sum": joined["left"]["left"] + joined["right_a"]["right"]},
    "finish": lambda v: {**v, "finished": True},
}


def instance_of(value):
    return value["instance"] if "instance" in value else value["left"]["instance"]


def build_workflow(signal_as_task=False):
    """The trial's workflow; with `signal_as_task`, a task "gate" stands in for the signal wait
    (the in-process engine refuses signal waits)."""
    builder = korvel.PyFlowBuilder("crash_resume")
    if signal_as_task:
        builder.then("gate")
    else:
        builder.wait_for_signal("gate", SIGNAL)
    builder.then("prepare")
    builder.then("flaky", korvel.PyTaskMetadata(retries=korvel.PyRetryPolicy(1, 0.05, 1.0)))
    builder.delay("rest", 0.1)
    builder.add_fork([[(task_id, None) for task_id in branch] for branch in BRANCHES], "merge")
    builder.then("finish")
    return builder.build()


def stored_tasks(document):
    """The tasks whose results `document` (a stored snapshot, or None) holds. Branch tasks are
    stored one by one while the fork runs; once it reaches the join, only each branch's last task
    keeps its id, and it stands for the earlier ones."""
    if document is None:
        return set()
    ids = stored_task_ids(document)
    if ids is None:
        return set(TASK_IDS)
    stored = ids & TASK_IDS
    for branch in BRANCHES:
        for place, task_id in enumerate(branch):
            if ids.intersection(branch[place:]):
                stored.add(task_id)
    return stored


# ---- the child process ---------------------------------------------------------------------


def child_arguments(parser):
    for name in ("--child", "--url", "--instance", "--effects"):
        extra = {"action": "store_true"} if name == "--child" else {}
        parser.add_argument(name, help=argparse.SUPPRESS, **extra)


def child_tasks(effects, log):
    """The recorded tasks of a child: each sleeps a little first, so that kills land inside
    tasks; "flaky" fails unless a failure of this instance is on record in the round's files."""

    def slow(function):
        def task(value):
            time.sleep(random.uniform(0.02, 0.06))
            return function(value)
        return task

    def flaky(value):
        instance = value["instance"]
        if not any(event["event"] == "fail" and event["instance"] == instance
                   for event in read_effects(effects)):
            log.record("fail", instance, "flaky")
            raise RuntimeError("first attempt of flaky")
        return BODIES["flaky"](value)

    return recorded({task_id: slow(body) for task_id, body in {**BODIES, "flaky": flaky}.items()},
                    log, instance_of)


def run_child(args):
    """Takes up the instance and resumes it until it completes; records the output."""
    parent = os.getppid()
    log = EffectLog(args.effects, "child")
    tasks = child_tasks(args.effects, log)
    workflow = build_workflow()
    engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(args.url))
    try:
        status = engine.resume(workflow, args.instance, tasks)
    except korvel.WorkflowError as error:
        if str(error) != f"Snapshot not found: {args.instance}":
            raise
        status = engine.run(workflow, args.instance, {"instance": args.instance}, tasks)
    while status.status != "completed":
        if os.getppid() != parent:
            return 1  # the trial is gone: leave nothing running behind it
        if status.status == "waiting":
            sleep_until(status.wake_at)
        elif status.status == "awaiting_signal":
            time.sleep(SIGNAL_POLL)
        else:
            print(f"{args.instance}: {status.status} {status.error}", file=sys.stderr)
            return 1
        status = engine.resume(workflow, args.instance, tasks)
    log.record("output", args.instance, None, output=status.output)
    return 0


# ---- the rounds ----------------------------------------------------------------------------


class Trial:
    def __init__(self, db, root, verdict):
        self.db = db
        self.root = root
        self.verdict = verdict
        self.reference_workflow = build_workflow(signal_as_task=True)

    def start_child(self, instance):
        return spawn("crash_resume.py", "--child", "--url", self.db.url, "--instance", instance,
                     "--effects", os.path.join(self.root, instance))

    def calibrate(self):
        """Times an unkilled round, its signal sent before the start: the seconds until its first
        task begins (starting the process) and until its output is recorded. None if it failed."""
        started = time.time()
        result = self.play("calibration", random.Random(0), signal_at=None, kill_at=None)
        if result["lost"]:
            return None
        events = read_effects(os.path.join(self.root, "calibration"))
        first_task = min(event["at"] for event in events if event["event"] == "begin")
        output = max(event["at"] for event in events if event["event"] == "output")
        return first_task - started, output - started

    def round(self, number, seed, calibration):
        """A round whose kill falls anywhere from the start to the expected end, which a late
        signal puts off."""
        startup, length = calibration
        rng = random.Random(f"{seed}-{number}")
        signal_at = None if rng.random() < 0.25 else rng.uniform(0, length / 2)
        kill_at = rng.uniform(0, max(startup, signal_at or 0) + length - startup)
        return self.play(f"round-{number}", rng, signal_at, kill_at)

    def play(self, instance, rng, signal_at, kill_at):
        """One instance: the signal at `signal_at` (None: before the start), a SIGKILL at
        `kill_at` (None: no kill), then a child that must finish it. Gives the round's figures."""
        payload = {"instance": instance, "n": rng.randrange(1000)}
        engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(self.db.url))
        if signal_at is None:
            engine.send_signal(instance, SIGNAL, payload)
        timeline = sorted((at, what) for at, what in (
            (signal_at, "signal"), (kill_at, "kill")) if at is not None)
        children = []
        before_pid, killed, stored = None, False, set()
        try:
            started = time.monotonic()
            children.append(self.start_child(instance))
            for at, what in timeline:
                time.sleep(max(0.0, started + at - time.monotonic()))
                if what == "signal":
                    engine.send_signal(instance, SIGNAL, payload)
                    continue
                first = children[0]
                first.kill()  # SIGKILL; nothing when it has ended already
                first.wait()
                self.verdict.check(first.returncode in (0, -signal.SIGKILL),
                                   f"{instance}: the first child exited with {first.returncode}")
                before_pid, killed = first.pid, first.returncode == -signal.SIGKILL
                stored = stored_tasks(self.db.snapshots().get(instance, (None, None))[1])
                children.append(self.start_child(instance))
            last = children[-1]
            try:
                last.wait(timeout=HANG_DEADLINE)
                self.verdict.check(last.returncode == 0,
                                   f"{instance}: the resuming child exited with {last.returncode}")
            except subprocess.TimeoutExpired:
                self.verdict.check(False, f"{instance}: no end within {HANG_DEADLINE} s; "
                                          f"{self.where_it_rests(instance)}")
        finally:
            end_processes(children)
        reference = in_process_output(self.reference_workflow, {"instance": instance},
                                      {**BODIES, "gate": lambda _: payload})
        return self.check(instance, last.pid, before_pid, killed, stored, reference)

    def where_it_rests(self, instance):
        """The stored position and the buffered events of `instance`: what a hang comes from
        (a signal wait with no event left for it is a lost signal)."""
        status, document = self.db.snapshots().get(instance, (None, None))
        position = document and document["state"].get("InProgress", {}).get("position")
        events = self.db.query("SELECT count(*) FROM korvel_workflow_events "
                               f"WHERE instance_id = '{instance}'")[0][0]
        return f"stored {status} at {position}, {events} signal events buffered"

    def check(self, instance, last_pid, before_pid, killed, stored, reference):
        """`before_pid` is the child that ran until the kill (None: no kill; `killed` tells
        whether the kill found it running), `stored` the tasks stored at the kill."""
        v = self.verdict
        events = read_effects(os.path.join(self.root, instance))
        outputs = [e["output"] for e in events if e["event"] == "output" and e["pid"] == last_pid]
        lost = not v.check(outputs == [reference],
                           f"{instance}: output {outputs} instead of [{reference}]")

        def tasks(event, pid_matches):
            return [e["task"] for e in events if e["event"] == event and pid_matches(e["pid"])]

        begun_before = set(tasks("begin", lambda pid: pid == before_pid))
        begun_later = set(tasks("begin", lambda pid: pid != before_pid))
        in_flight = begun_before - stored
        v.check(not begun_later & stored,
                f"{instance}: stored at the kill, yet began again: {sorted(begun_later & stored)}")
        v.check(any(in_flight <= step for step in STEPS),
                f"{instance}: begun but not stored at the kill, across steps: {sorted(in_flight)}")
        done = tasks("done", lambda pid: True)
        miscounted = {task_id: done.count(task_id) for task_id in sorted(TASK_IDS)
                      if done.count(task_id) != 1 and not (done.count(task_id) == 2
                                                           and task_id in in_flight)}
        v.check(not miscounted, f"{instance}: tasks completed as often as {miscounted} "
                                f"(in flight at the kill: {sorted(in_flight)})")

        # Every task begins once, and "flaky" once more for the failure it is made to have.
        begun = tasks("begin", lambda pid: True)
        reruns = sum(max(0, begun.count(task_id) - 1 - (task_id == "flaky"))
                     for task_id in TASK_IDS)
        before = [e for e in events if e["pid"] == before_pid]
        in_task = killed and bool(before) and before[-1]["event"] == "begin"
        return {"kills": killed, "kills_in_task": in_task, "reruns": reruns, "lost": lost}


def main():
    args = parse_args("Crash and resume: SIGKILL a process amid a durable workflow, resume it "
                      "in another.", rounds=100, short_rounds=5, extra=child_arguments)
    if args.child:
        sys.exit(run_child(args))
    print(f"crash_resume: seed {args.seed}", flush=True)
    verdict = Verdict("crash_resume")
    with Database("crash") as db, tempfile.TemporaryDirectory(prefix="korvel-crash-") as root:
        trial = Trial(db, root, verdict)
        calibration = trial.calibrate()
        results = []
        if calibration is not None:
            with concurrent.futures.ThreadPoolExecutor(ROUNDS_AT_ONCE) as pool:
                results = list(pool.map(lambda n: trial.round(n, args.seed, calibration),
                                        range(args.rounds)))
        gaps = db.history_gaps()
        verdict.check(not gaps, f"history versions with gaps: {gaps}")
    verdict.figure("rounds", len(results))
    for key in ("kills", "kills_in_task", "reruns", "lost"):
        verdict.figure(key, sum(int(result[key]) for result in results))
    sys.exit(verdict.finish())


if __name__ == "__main__":
    main()
