"""Database restart under load.

Four processes run durable workflows on PostgreSQL, one instance after another, while the server
is stopped (a fast shutdown, then an immediate one, and again) and started again. Each call of
`run` or `resume` is recorded with how long it took and how it ended; a call that fails is
retried by resuming the instance.

Passes when:
  - every call ends, within the pool's acquire timeout (plus a margin for a loaded machine), with
    a status or with the engine's error for a failed store: WorkflowError (BackendError is one),
    or a failed status carrying the storage error when the store failed inside the walk; never a
    hang, never a crash of a load process;
  - no instance is ended by the store: a failed store ends a call, never the workflow, so none is
    stored as failed;
  - afterwards every instance resumes to completion, and every instance's output equals the
    in-process engine's for the same input;
  - no snapshot is lost (an instance whose task ran is in the store) or unreadable, and the
    history versions of every instance run 1, 2, ..., n;
  - no task ran again after its result was stored (a rerun is allowed only where the store did
    not take the result: the history shows when each result was first stored).
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import _korvel as korvel

import trial_support as support

TASK_IDS = ["load", "check", "settle", "send"]
DELAY_SECS = 0.02
# The pool waits this long for a connection before a call fails (the test build reads it from
# the environment); the server stays down longer than that, so calls made meanwhile must fail.
ACQUIRE_TIMEOUT_MS = 1500
# How much longer than the acquire timeout a failing call may take on a loaded machine: the task
# that was running and the walk around it.
CALL_MARGIN_SECS = 10.0
NOT_FOUND = "Snapshot not found: "
# A storage error inside the walk ends a call with a failed status carrying the error's text; the
# instance stays at its last saved step, and the call is retried by resuming it.
STORE_FAILURE = "Backend error: "


def build_workflow():
    builder = korvel.PyFlowBuilder("restart_trial")
    builder.then(TASK_IDS[0])
    builder.then(TASK_IDS[1])
    builder.delay("rest", DELAY_SECS)
    builder.then(TASK_IDS[2])
    builder.then(TASK_IDS[3])
    return builder.build()


def plain_tasks(pace=True):
    """Each task adds its id to the trail the value carries (with the instance id); paced, it
    takes a few milliseconds, so that an outage finds tasks running."""

    def step(task_id):
        def task(value):
            if pace:
                time.sleep(random.uniform(0.001, 0.01))
            return {"id": value["id"], "trail": value["trail"] + [task_id]}
        return task

    return {task_id: step(task_id) for task_id in TASK_IDS}


def first_input(instance):
    return {"id": instance, "trail": []}


# ---- a load process ------------------------------------------------------------------------


def drive(engine, workflow, tasks, log, instance):
    """Runs `instance` to its end, retrying failed calls; returns False when asked to stop."""
    started = False
    while True:
        op = "resume" if started else "run"
        began = time.monotonic()
        try:
            if started:
                status = engine.resume(workflow, instance, tasks)
            else:
                status = engine.run(workflow, instance, first_input(instance), tasks)
            started = True
            log.record("call", instance, None, op=op, seconds=time.monotonic() - began,
                       status=status.status)
        except Exception as error:  # every failure is recorded; the parent judges its type
            seconds = time.monotonic() - began
            text = str(error)
            log.record("call", instance, None, op=op, seconds=seconds,
                       error=type(error).__name__, text=text)
            if op == "resume" and text == NOT_FOUND + instance:
                started = False  # the first save never reached the store: start it again
            time.sleep(0.05)
            continue
        if status.status == "completed":
            log.record("completed", instance, None, output=status.output)
            return
        if status.status == "waiting":
            support.sleep_until(status.wake_at)
            continue
        if status.status == "failed" and status.error.startswith(STORE_FAILURE):
            time.sleep(0.05)  # the store failed under the walk: resume where it stopped
            continue
        log.record("unexpected", instance, None, status=status.status, error=status.error)
        return


def load_process(url, effects, label, stop_file):
    log = support.EffectLog(effects, label)
    workflow = build_workflow()
    tasks = support.recorded(plain_tasks(), log, lambda value: value["id"])
    engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(url))
    number = 0
    while not os.path.exists(stop_file):
        instance = f"{label}-{number}"
        number += 1
        log.record("start", instance, None)
        drive(engine, workflow, tasks, log, instance)
    return 0


# ---- the trial -----------------------------------------------------------------------------


def server_command(*args):
    server = os.environ.get("KORVEL_TEST_PG_SERVER")
    if not server:
        sys.exit("KORVEL_TEST_PG_SERVER is not set (run the trials through trials/run)")
    subprocess.run([server, *args], check=True, timeout=120)


def first_stored_at(db):
    """(instance, task) -> when the history first shows the task's result (server clock)."""
    rows = db.query(
        "SELECT h.instance_id, t.task_id, extract(epoch FROM min(h.created_at)) "
        "FROM korvel_workflow_snapshot_history h, "
        "LATERAL jsonb_object_keys(coalesce(convert_from(h.data, 'UTF8')::jsonb "
        "  #> '{state,InProgress,completed_tasks}', '{}'::jsonb)) AS t(task_id) "
        "GROUP BY h.instance_id, t.task_id")
    return {(instance, task): float(at) for instance, task, at in rows}


def check_calls(verdict, events, outages):
    """Every call ends in time, a failure with the engine's answer for a failed store: raised as
    WorkflowError (BackendError is one), or a failed status carrying the storage error."""
    calls = [e for e in events if e["event"] == "call"]
    raised = [e for e in calls if "error" in e]
    failed = raised + [e for e in calls if e.get("status") == "failed"]
    limit = ACQUIRE_TIMEOUT_MS / 1000 + CALL_MARGIN_SECS
    for call in raised:
        verdict.check(call["error"] in ("WorkflowError", "BackendError"),
                      f"{call['instance']}: {call['op']} raised {call['error']}: {call['text']}")
    for call in failed:
        verdict.check(call["seconds"] <= limit,
                      f"{call['instance']}: {call['op']} failed after {call['seconds']:.1f} s")
    # A call that failed for an outage overlaps it.
    during = [c for c in failed
              if any(c["at"] - c["seconds"] <= up and c["at"] >= down for down, up in outages)]
    verdict.check(during, "no call failed while the server was down")
    verdict.figure("calls", len(calls))
    verdict.figure("failed calls", len(raised))
    verdict.figure("failed statuses", len(failed) - len(raised))
    verdict.figure("max failed call s", round(max((c["seconds"] for c in failed), default=0), 2))
    for e in events:
        if e["event"] == "unexpected":
            verdict.check(False, f"{e['instance']} ended {e['status']}: {e['error']}")


def finish_instances(verdict, db, workflow, events):
    """Resumes every instance the load left unfinished; returns instance -> final output."""
    tasks = plain_tasks()
    engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(db.url))
    outputs = {e["instance"]: e["output"] for e in events if e["event"] == "completed"}
    started = {e["instance"] for e in events if e["event"] == "start"}
    ran = {e["instance"] for e in events if e["event"] == "begin"}
    stored = db.snapshots()
    resumed = 0
    for instance in sorted(started - set(outputs)):
        if instance not in stored:
            # Nothing of it reached the store; that is only right if no task of it ran.
            verdict.check(instance not in ran, f"{instance}: tasks ran but no snapshot is stored")
            continue
        if stored[instance][0] == "Failed":
            continue  # it cannot go on; check_store counts it as a loss
        status = engine.resume(workflow, instance, tasks)
        while status.status == "waiting":
            time.sleep(DELAY_SECS)
            status = engine.resume(workflow, instance, tasks)
        resumed += 1
        if verdict.check(status.status == "completed", f"{instance}: resumed to {status.status}"):
            outputs[instance] = status.output
    verdict.figure("resumed after", resumed)
    return outputs


def check_outputs(verdict, workflow, outputs):
    instances = sorted(outputs)
    expected = support.in_process_outputs(workflow, [first_input(i) for i in instances],
                                          plain_tasks(pace=False))
    for instance, reference in zip(instances, expected):
        output = outputs[instance]
        verdict.check(output == reference, f"{instance}: output {output!r}, expected {reference!r}")


def check_store(verdict, db, outputs):
    stored = db.snapshots()
    for instance in outputs:
        verdict.check(instance in stored, f"{instance}: its snapshot is lost")
    lost = [i for i in outputs if i not in stored]
    verdict.figure("lost", len(lost))
    # Nothing in the workflow fails, so an instance stored as failed was ended by the store.
    failed = 0
    for instance, (status, document) in stored.items():
        if status == "Failed":
            failed += 1
            error = document["state"]["Failed"]["error"]
            verdict.check(False, f"{instance}: ended for good by {error!r}")
        else:
            verdict.check(status == "Completed", f"{instance}: stored as {status}")
    verdict.figure("ended by the store", failed)
    for instance, versions in db.history_gaps().items():
        verdict.check(False, f"{instance}: history versions {versions}")


def check_reruns(verdict, db, events):
    stored_at = first_stored_at(db)
    begins = {}
    for e in events:
        if e["event"] == "begin":
            begins.setdefault((e["instance"], e["task"]), []).append(e["at"])
    reruns = 0
    for key, times in begins.items():
        reruns += len(times) - 1
        first = stored_at.get(key)
        late = [t for t in times if first is not None and t > first]
        verdict.check(not late, f"{key[0]}: {key[1]} ran again after its result was stored")
    verdict.figure("reruns", reruns)


def main():
    args = support.parse_args(
        __doc__.splitlines()[0], rounds=2, short_rounds=1,
        extra=lambda p: p.add_argument("--load", nargs=4, help="(internal) a load process"))
    if args.load:
        return load_process(*args.load)
    # A round is a fast shutdown followed by an immediate one.
    verdict = support.Verdict("db_restart")
    random.seed(args.seed)
    verdict.figure("seed", args.seed)
    up_secs = 2.0 if args.short else 4.0
    down_secs = ACQUIRE_TIMEOUT_MS / 1000 + 1.0
    effects = tempfile.mkdtemp(prefix="korvel-trial-restart-")
    stop_file = os.path.join(effects, "stop")
    os.environ["KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS"] = str(ACQUIRE_TIMEOUT_MS)
    workflow = build_workflow()
    loads = []
    try:
        with support.Database("restart") as db:
            korvel.PyPostgresBackend(db.url)  # the schema, before the load processes connect
            loads = [support.spawn("db_restart.py", "--load", db.url, effects, f"p{n}", stop_file)
                     for n in range(4)]
            outages = []
            modes = ["fast", "immediate"] * args.rounds
            for mode in modes:
                time.sleep(up_secs * random.uniform(0.5, 1.5))
                down = time.time()
                server_command("down", *(["--immediate"] if mode == "immediate" else []))
                time.sleep(down_secs)
                server_command("up")
                outages.append((down, time.time()))
            time.sleep(up_secs)
            open(stop_file, "w").close()
            deadline = time.monotonic() + 120
            for n, load in enumerate(loads):
                try:
                    code = load.wait(timeout=max(1.0, deadline - time.monotonic()))
                    verdict.check(code == 0, f"load process p{n} exited with {code}")
                except subprocess.TimeoutExpired:
                    verdict.check(False, f"load process p{n} hangs")
            verdict.figure("restarts", f"{len(modes)} ({', '.join(modes)})")
            verdict.figure("processes", len(loads))
            events = support.read_effects(effects)
            verdict.figure("instances", len({e["instance"] for e in events
                                             if e["event"] == "start"}))
            check_calls(verdict, events, outages)
            outputs = finish_instances(verdict, db, workflow, events)
            check_outputs(verdict, workflow, outputs)
            check_store(verdict, db, outputs)
            check_reruns(verdict, db, events)
    finally:
        support.end_processes(loads)
        shutil.rmtree(effects, ignore_errors=True)
    return verdict.finish()


if __name__ == "__main__":
    sys.exit(main())
