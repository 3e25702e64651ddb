"""Worker kill: worker processes share the instances of a chain of tasks on one PostgreSQL
database; one of them is killed with SIGKILL mid-run and a replacement started.

Passes when every instance completes with the output the in-process engine gives for its input
and every task of every instance began and finished exactly once, with one exception: a worker
runs one task at a time, so the killed process had at most its last begun task in flight, and that
task may run once more elsewhere after its claim lapsed; its result must then be the one stored.
Each task's output names the process that ran it, so the stored outputs tell whose result was kept.

The parent parks every instance at a delay of zero with a durable run, starts the workers (this
script again, with --worker), and stops them by closing their standard input."""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

import _korvel as korvel

import trial_support as support

TASKS = [f"t{i}" for i in range(10)]
WORKERS = 4
TASK_SECONDS = 0.005  # a task the kill can land inside
POLL_SECONDS = 0.01
# How long the killed process's task waits before another worker takes it; long enough that no
# stall of a loaded machine lets a live worker's claim lapse (its task would then run twice).
CLAIM_TTL_SECONDS = 5.0
STOP_SECONDS = 60  # for a worker to finish its task and end after it is asked to
KILL_SHARE = (0.2, 0.6)  # the share of all tasks done when the victim is killed


def build_workflow():
    builder = korvel.PyFlowBuilder("worker_kill")
    builder.delay("queued", 0)  # a durable run parks here; the workers take it from there
    for task_id in TASKS:
        builder.then(task_id)
    return builder.build()


def steps(pause=0.0):
    """Each task appends its id to the trail and the id of the process that ran it to "by"."""

    def step(task_id):
        def run(value):
            if pause:
                time.sleep(pause)
            return {"instance": value["instance"], "trail": value["trail"] + [task_id],
                    "by": value["by"] + [os.getpid()]}
        return run

    return {task_id: step(task_id) for task_id in TASKS}


def initial_input(instance):
    return {"instance": instance, "trail": [], "by": []}


def without_runner(value):
    return {key: item for key, item in value.items() if key != "by"}


def completed_output(document):
    state = document["state"]
    if "Completed" not in state:
        return None
    return json.loads(bytes(state["Completed"]["final_output"]))


# ---- a worker process ----------------------------------------------------------------------


def worker_arguments(parser):
    for name in ("--worker", "--url", "--effects"):
        parser.add_argument(name, help=argparse.SUPPRESS)


def worker_main(args):
    log = support.EffectLog(args.effects, args.worker)
    tasks = support.recorded(steps(TASK_SECONDS), log, lambda value: value["instance"])
    worker = korvel.PyWorker(args.worker, korvel.PyPostgresBackend(args.url),
                             poll_interval_secs=POLL_SECONDS, claim_ttl_secs=CLAIM_TTL_SECONDS)
    handle = worker.start([(build_workflow(), tasks)])
    sys.stdin.read()  # the parent closes our input (or dies) when we are to stop
    handle.shutdown()
    handle.join()
    return 0


# ---- the parent ----------------------------------------------------------------------------


class Workers:
    """The worker processes, each stopped by closing its input; none outlives the trial."""

    def __init__(self, url, effects):
        self.url = url
        self.effects = effects
        self.processes = {}  # worker id -> Popen
        self.killed = set()

    def start(self, worker_id):
        self.processes[worker_id] = support.spawn(
            "worker_kill.py", "--worker", worker_id, "--url", self.url, "--effects", self.effects,
            stdin=subprocess.PIPE)

    def kill(self, worker_id):
        process = self.processes[worker_id]
        process.send_signal(signal.SIGKILL)
        process.wait()
        self.killed.add(worker_id)
        return process.pid

    def ended(self):
        """Worker ids, other than the killed one, whose process has ended."""
        return [worker_id for worker_id, process in self.processes.items()
                if worker_id not in self.killed and process.poll() is not None]

    def stop(self):
        """Asks every worker to stop; answers {worker id: exit status, None when it hung}."""
        for process in self.processes.values():
            process.stdin.close()
        statuses = {}
        deadline = time.monotonic() + STOP_SECONDS
        for worker_id, process in self.processes.items():
            try:
                statuses[worker_id] = process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                statuses[worker_id] = None
                process.kill()
                process.wait()
        return statuses

    def kill_all(self):
        support.end_processes(self.processes.values())


def count_done(effects):
    """The "done" events logged so far, while the workers still log."""
    events = support.read_effects(effects, still_written=True)
    return sum(event["event"] == "done" for event in events)


def last_event(path):
    """The last whole event a process logged, or None (also for a line read torn, as
    read_effects drops it while the process still logs)."""
    try:
        with open(path, "rb") as f:
            lines = [line for line in f.read().split(b"\n")[:-1] if line]
        return json.loads(lines[-1])["event"] if lines else None
    except (FileNotFoundError, ValueError):
        return None


def completed_count(db):
    return int(db.query("SELECT count(*) FROM korvel_workflow_snapshots "
                        "WHERE status = 'Completed'")[0][0])


def run_workers(verdict, db, effects, instances, rng):
    """Runs the workers through the kill until every instance completed, a worker ended on its
    own or the deadline passed; answers the killed process's id."""
    kill_at = int(len(instances) * len(TASKS) * rng.uniform(*KILL_SHARE))
    victim = f"w{rng.randrange(WORKERS)}"
    deadline = time.monotonic() + 120 + 0.2 * len(instances)  # a hang, not a speed limit
    workers = Workers(db.url, effects)

    def wait_until(condition, interval):
        while not condition():
            ended = workers.ended()
            if ended:
                return verdict.check(False, f"workers ended before they were asked to: {ended}")
            if time.monotonic() > deadline:
                return verdict.check(False, "not every instance completed before the deadline")
            time.sleep(interval)
        return True

    victim_pid = None
    try:
        for number in range(WORKERS):
            workers.start(f"w{number}")
        victim_log = os.path.join(effects, f"{victim}-{workers.processes[victim].pid}.log")
        # The kill lands while the victim runs a task or just after, as its result is being
        # stored: a random pause after a "begin" with no "done" yet.
        if (wait_until(lambda: count_done(effects) >= kill_at, 0.05) and
                wait_until(lambda: last_event(victim_log) == "begin", 0.001)):
            time.sleep(rng.uniform(0, 2 * TASK_SECONDS))
            victim_pid = workers.kill(victim)
            workers.start(f"w{WORKERS}")
            wait_until(lambda: completed_count(db) == len(instances), 0.05)
        statuses = workers.stop()
    finally:
        workers.kill_all()
    for worker_id, status in statuses.items():
        if worker_id not in workers.killed:
            verdict.check(status == 0, f"worker {worker_id} exited with status {status}")
    verdict.figure("workers", len(statuses))
    verdict.figure("kills", 1 if victim_pid else 0)
    return victim_pid


def check_runs(verdict, effects, outputs, victim_pid):
    """Every task ran once, but for the killed process's last begun task, which may have run once
    more elsewhere; every run finished but that one; the result stored for a task that ran twice is
    the other process's. Answers the number of second runs."""
    begun = defaultdict(list)  # (instance, task) -> pids; no order holds across processes
    finished = defaultdict(list)
    victim_last = None
    for event in support.read_effects(effects):
        key = (event["instance"], event["task"])
        if event["event"] == "begin":
            begun[key].append(event["pid"])
            if event["pid"] == victim_pid:
                victim_last = key
        else:
            finished[key].append(event["pid"])
    for instance, output in outputs.items():
        runners = dict(zip(TASKS, output["by"])) if output else {}
        for task in TASKS:
            key = (instance, task)
            runs, done = sorted(begun.get(key, [])), sorted(finished.get(key, []))
            others = [pid for pid in runs if pid != victim_pid]
            if len(runs) == 1:
                kept, finishes = runs[0], [runs]
            elif len(runs) == 2 and key == victim_last and len(others) == 1:
                kept, finishes = others[0], [runs, others]
            else:
                verdict.check(False, f"{instance} {task} began in processes {runs} "
                                     f"(killed: {victim_pid})" if runs else
                                     f"{instance} {task} never ran")
                continue
            verdict.check(done in finishes,
                          f"{instance} {task} began in {runs}, finished in {done}")
            if runners:
                verdict.check(runners[task] == kept,
                              f"{instance} {task}: the stored result is from process "
                              f"{runners[task]}, the run that counts was in {kept}")
    return sum(len(runs) - 1 for runs in begun.values())


def main():
    args = support.parse_args(__doc__.split("\n")[0], rounds=1000, short_rounds=40,
                              extra=worker_arguments)
    if args.worker:
        return worker_main(args)
    print(f"worker_kill: seed {args.seed}", flush=True)
    rng = random.Random(args.seed)
    verdict = support.Verdict("worker_kill")
    workflow = build_workflow()
    instances = [f"wk-{number:04d}" for number in range(args.rounds)]
    verdict.figure("instances", len(instances))
    verdict.figure("tasks", len(instances) * len(TASKS))
    with support.Database("worker_kill") as db, \
            tempfile.TemporaryDirectory(prefix="korvel-worker-kill-") as effects:
        engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(db.url))
        for instance in instances:
            status = engine.run(workflow, instance, initial_input(instance), {})
            verdict.check(status.status == "waiting", f"{instance} parked as {status}")
        started = time.monotonic()
        victim_pid = run_workers(verdict, db, effects, instances, rng)
        seconds = time.monotonic() - started

        reference = steps()
        stored = db.snapshots()
        outputs = {}
        references = support.in_process_outputs(
            workflow, [initial_input(instance) for instance in instances], reference)
        for instance, expected in zip(instances, references):
            status, document = stored.get(instance, (None, None))
            outputs[instance] = completed_output(document) if status == "Completed" else None
            verdict.check(outputs[instance] is not None and
                          without_runner(outputs[instance]) == without_runner(expected),
                          f"{instance}: {status}, output {outputs[instance]}")
        gaps = db.history_gaps()
        verdict.check(not gaps, f"history versions missing: {gaps}")
        reruns = check_runs(verdict, effects, outputs, victim_pid)

    verdict.figure("reruns", reruns)
    verdict.figure("lost", sum(output is None for output in outputs.values()))
    verdict.figure("tasks/s", round(len(instances) * len(TASKS) / seconds))
    return verdict.finish()


if __name__ == "__main__":
    sys.exit(main())
