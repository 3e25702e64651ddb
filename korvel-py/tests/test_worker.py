"""Pooled workers: the worker class, its thread and its handle.

Every test that takes the `store` fixture runs on both stores: the in-memory one and PostgreSQL on
a database of its own (skipped without a server). The worker's own C++ tests cover what Python
cannot reach (a task that outlives its deadline, races of lapsed claims).
"""

import asyncio
import atexit
import collections
import contextlib
import functools
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest

import _korvel as korvel
from conftest import (SKIPPING_TRIGGER, Child, build, chain, on_threads, psql,
                      role_with_connection_limit, server_down, session_holding, sessions,
                      wait_until)

P = korvel.PyRetryPolicy
M = korvel.PyTaskMetadata

# Long enough never to pass during a test; the waits below only turn a hang into a failure.
LIMIT = 20
FAST = 0.005


def with_start(*steps, name="w"):
    """A workflow that parks at a zero delay first, so a durable run hands it to the workers."""
    return build(("delay", "start", 0), *steps, name=name)


@pytest.fixture
def memory():
    return korvel.PyInMemoryBackend()


@pytest.fixture
def running():
    """Starts workers; shuts down and joins every one at the end of the test."""
    handles = []

    def start(store, workflows, worker_id="w1", **settings):
        settings.setdefault("poll_interval_secs", FAST)
        handle = korvel.PyWorker(worker_id, store, **settings).start(workflows)
        handles.append(handle)
        return handle

    yield start
    for handle in handles:
        handle.shutdown()
        handle.join()


def wait_for(condition, fault="the worker never got there"):
    deadline = time.monotonic() + LIMIT
    while not condition():
        assert time.monotonic() < deadline, fault
        time.sleep(FAST)


def state_of(kt, store, instance_id):
    return kt.stored_state(store, instance_id)


def settled(kt, store, instance_id, *states, fault=None):
    """Waits until the instance is in one of `states` (default: any but in progress)."""
    wanted = states or ("Completed", "Failed", "Cancelled", "Paused")
    wait_for(lambda: state_of(kt, store, instance_id)[0] in wanted,
             fault or "instance %r was never settled" % instance_id)
    return state_of(kt, store, instance_id)


# ---- the worker class ----------------------------------------------------------------------


def test_construction(memory):
    assert repr(korvel.PyWorker("w1", memory)) == "Worker(id='w1')"
    assert repr(korvel.PyWorker(worker_id="a'b", backend=memory, poll_interval_secs=10,
                                claim_ttl_secs=0.1)) == "Worker(id='a'b')"
    with pytest.raises(TypeError, match="^backend must be InMemoryBackend or PostgresBackend$"):
        korvel.PyWorker("w1", None)
    with pytest.raises(TypeError, match="^argument 'worker_id': "):
        korvel.PyWorker(1, None)  # the id is looked at before the store
    with pytest.raises(TypeError, match="^argument 'poll_interval_secs': "):
        korvel.PyWorker("w1", None, poll_interval_secs="5")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'backend'"):
        korvel.PyWorker("w1")


@pytest.mark.parametrize(
    "argument, value",
    [
        ("poll_interval_secs", 0),
        ("poll_interval_secs", -1.0),
        ("poll_interval_secs", float("nan")),
        ("poll_interval_secs", float("inf")),
        ("poll_interval_secs", 1e10),  # beyond the bound
        ("poll_interval_secs", 1e-10),  # rounds to no time at all
        ("claim_ttl_secs", 0.0),
        ("claim_ttl_secs", float("-inf")),
        # Below what the claim keeper can keep: it extends a claim at half its lifetime, by a
        # store round trip that must land before the claim lapses.
        ("claim_ttl_secs", 1e-6),
        ("claim_ttl_secs", 0.099),
    ],
)
def test_intervals_that_cannot_drive_a_timer_are_refused(memory, argument, value):
    least = "0.1" if argument == "claim_ttl_secs" else "0.000000001"
    with pytest.raises(ValueError, match=f"^argument '{argument}': .*at least {least} "):
        korvel.PyWorker("w1", memory, **{argument: value})
    if argument == "claim_ttl_secs":  # a durable engine's walks keep their claims alike
        with pytest.raises(ValueError, match=f"^argument '{argument}': .*at least {least} "):
            korvel.PyDurableEngine(memory, claim_ttl_secs=value)


@pytest.mark.parametrize(
    "workflows",
    [
        "abc",
        {"a": 1},
        (x for x in []),
        [("only-one",)],
        [["not", "a tuple"]],
        [(None, {})],
        [(build(("then", "a")), [])],
    ],
)
def test_start_refuses_what_is_not_a_list_of_pairs(memory, workflows):
    with pytest.raises(TypeError, match="^argument 'workflows': "):
        korvel.PyWorker("w1", memory).start(workflows)


def test_start_raises_when_the_worker_cannot_open_its_store(database_url, server_url):
    store = korvel.PyPostgresBackend(database_url)
    name = urllib.parse.urlsplit(database_url).path.lstrip("/")
    psql(server_url, "DROP DATABASE %s WITH (FORCE)" % name)  # each start connects anew
    with pytest.raises(RuntimeError) as info:
        korvel.PyWorker("w1", store).start([])
    assert type(info.value) is RuntimeError
    assert str(info.value) == (
        'Backend error: error returned from database: database "%s" does not exist' % name)


def test_nul_in_the_id_is_refused_at_start(memory):
    worker = korvel.PyWorker("bad\0id", memory)  # accepted here
    with pytest.raises(ValueError):
        worker.start([])


# ---- runs through a worker -----------------------------------------------------------------


def test_chain_retry_delay_signal_and_fork(kt, store, durable, running):
    flaky_calls = []

    def flaky(x):
        flaky_calls.append(x)
        if len(flaky_calls) < 3:
            raise ValueError("not yet")
        return x + 1

    names = []
    workflow = with_start(
        ("then", "a", M(retries=P(max_retries=2, initial_delay_secs=0))),
        ("delay", "nap", 0),
        ("wait_for_signal", "gate", "go"),
        ("add_fork", [[("x", None)], [("y", None)]], "join"),
    )
    registry = {
        "a": flaky,
        "x": lambda v: (names.append((open("/proc/thread-self/comm").read().strip(),
                                      threading.current_thread().name)), v * 2)[1],
        "y": lambda v: v * 3,
        "join": lambda joined: joined,
    }
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    durable.send_signal("i", "go", 10)  # buffered: the worker takes it when it reaches the wait
    running(store, [(workflow, registry)])
    assert settled(kt, store, "i") == ("Completed", {"x": 20, "y": 30})
    assert flaky_calls == [1, 1, 1]
    # The system's name is cut to Linux's 15 bytes; Python's is whole.
    assert names == [("korvel-worker-w", "korvel-worker-w1")]


class Outer:
    class Inner(Exception):
        pass


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


def raise_(error):
    raise error


def test_task_failures_settle_the_instance(kt, store, durable, running):
    cases = {
        "value": (lambda x: raise_(ValueError("bad")), "ValueError: bad"),
        "nested": (lambda x: raise_(Outer.Inner("deep")), "Outer.Inner: deep"),
        "unprintable": (lambda x: raise_(Unprintable()), "Unprintable: <exception str() failed>"),
        # A worker thread has no caller to stop: what stops a program is a task failure there.
        "interrupt": (lambda x: raise_(KeyboardInterrupt("ctrl-c")), "KeyboardInterrupt: ctrl-c"),
        "exit": (lambda x: raise_(SystemExit(3)), "SystemExit: 3"),
        "missing": (None, "Task 'missing' not found in any workflow registry"),
    }
    workflows = []
    for task_id, (body, _) in cases.items():
        workflow = with_start(("then", task_id), name=task_id)
        workflows.append((workflow, {task_id: body} if body else {}))
        assert durable.run(workflow, task_id, 0, {}).status == "waiting"
    running(store, workflows)
    for task_id, (_, text) in cases.items():
        assert settled(kt, store, task_id) == ("Failed", text)


def child_status(pid):
    """The exit status of the child `pid` (minus the signal that ended it), waited for within
    LIMIT; a child still running then is killed and fails the test."""
    deadline = time.monotonic() + LIMIT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the task's forked child never ended: it went on as the worker")
        time.sleep(FAST)


async def on_a_loop(body, x):
    await asyncio.sleep(0)
    return body(x)


# A task that calls os.fork(): however the child leaves the task, it ends there, with the status
# that a script gets when the same outcome reaches its top level, through the interpreter's exit
# (its atexit handlers run, its sys.stdout is flushed); the parent's worker alone settles the task,
# from the parent's value, and goes on serving. Rows: how the child leaves, whether the task is a
# coroutine, the child's status, and what it writes to stderr.
@pytest.mark.parametrize("leave, coroutine, status, stderr", [
    (lambda: sys.exit(0), False, 0, None),
    (lambda: sys.exit(3), False, 3, None),
    (lambda: sys.exit("leaving"), False, 1, "leaving\n"),
    (lambda: None, False, 0, None),
    (lambda: raise_(ValueError("child failed")), False, 1, "ValueError: child failed\n"),
    (lambda: sys.exit(4), True, 4, None),
    (lambda: None, True, 0, None),
], ids=["exit 0", "exit 3", "exit text", "return", "exception", "coroutine exit 4",
        "coroutine return"])
def test_a_task_that_forks_is_settled_by_the_parent_alone(kt, store, durable, running, request,
                                                          capfd, tmp_path, leave, coroutine,
                                                          status, stderr):
    children = []

    def threaded(x):
        # A Python thread started and joined before the fork: the child still takes the worker's
        # thread for its own main thread, and says nothing about it at its exit.
        thread = threading.Thread(target=lambda: None)
        thread.start()
        thread.join()
        return x

    def forking(x):
        pid = os.fork()
        if pid:
            children.append(pid)
            return x + 1
        atexit.register((tmp_path / ("atexit-%d" % os.getpid())).write_text, "ran")
        # The interpreter's own report of what goes wrong at exit, as a script has it (pytest's
        # hook would keep it from stderr).
        sys.unraisablehook = sys.__unraisablehook__
        sys.stdout = open(tmp_path / ("stdout-%d" % os.getpid()), "w")  # flushed only at exit
        print("child output")
        leave()
        return "the child's value"

    def ended_as_expected(pid):
        ended = child_status(pid)
        assert ended == status, \
            "the task's forked child ended with %r instead of ending as its task did" % ended
        assert (tmp_path / ("atexit-%d" % pid)).read_text() == "ran"
        assert (tmp_path / ("stdout-%d" % pid)).read_text() == "child output\n"

    task = (lambda x: on_a_loop(forking, x)) if coroutine else forking
    workflow = with_start(("then", "threaded"), ("then", "forking"), ("then", "after"))
    registry = {"threaded": threaded, "forking": task, "after": lambda v: {"after": v}}
    assert durable.run(workflow, "first", 1, {}).status == "waiting"
    running(store, [(workflow, registry)])
    wait_for(lambda: children, "the task never forked")
    ended_as_expected(children[0])
    assert settled(kt, store, "first") == ("Completed", {"after": 2})

    assert durable.run(workflow, "second", 10, {}).status == "waiting"
    assert settled(kt, store, "second") == ("Completed", {"after": 11})
    ended_as_expected(children[1])
    if isinstance(store, korvel.PyPostgresBackend):
        url = request.getfixturevalue("database_url")
        assert psql_value(url, "SELECT count(*) FROM korvel_task_claims") == "0"
    written = capfd.readouterr().err
    if stderr is None:
        assert written == "", "a forked child wrote to stderr: %r" % written
    else:
        assert written.count(stderr) == 2
        assert "Exception ignored" not in written, written


def test_the_first_registry_that_holds_a_task_serves_it(kt, store, durable, running):
    class Raising:
        def __hash__(self):
            return hash("t")

        def __eq__(self, other):
            raise KeyError("lookup blew up")

    shared = with_start(("then", "t"), name="shared")
    other = with_start(("then", "t"), name="other")
    for instance, workflow in [("s", shared), ("o", other)]:
        assert durable.run(workflow, instance, 1, {}).status == "waiting"
    running(store, [
        (shared, {Raising(): None}),  # its lookup raises: passed over
        (shared, {"t": lambda x: "first"}),
        (other, {"t": lambda x: "second"}),
    ])
    assert settled(kt, store, "s") == ("Completed", "first")
    assert settled(kt, store, "o") == ("Completed", "first")  # the definition plays no part


def test_worker_that_serves_nothing_runs_nothing(kt, store, durable, running):
    workflow = with_start(("then", "a"))
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    running(store, [])
    time.sleep(20 * FAST)
    assert state_of(kt, store, "i") == ("InProgress", "start")


# A task in a fork branch that raises what would stop a program is, on a worker thread, a task
# failure as at top level: its retry policy gives it another attempt.
@pytest.mark.parametrize("stop", [KeyboardInterrupt("ctrl-c"), SystemExit(3)], ids=repr)
def test_stop_raised_in_a_fork_branch_is_retried(kt, memory, running, stop):
    calls = []

    def once(x):
        calls.append(x)
        if len(calls) == 1:
            raise stop
        return x + 1

    workflow = with_start(
        ("add_fork", [[("x", M(retries=P(max_retries=1, initial_delay_secs=0)))], [("y", None)]],
         "join"))
    assert korvel.PyDurableEngine(memory).run(workflow, "i", 1, {}).status == "waiting"
    running(memory, [(workflow, {"x": once, "y": lambda v: v, "join": lambda joined: joined})])
    assert settled(kt, memory, "i") == ("Completed", {"x": 2, "y": 1})
    assert calls == [1, 1]


# A durable walk stopped while its join ran (what stops a program, raised by the join) leaves the
# instance at the join. Workers carry it on from the stored branch results: the join runs on its
# input rebuilt in the branches' order, and nothing before it runs again.
def test_join_left_by_a_stopped_walk_is_run_by_workers(kt, store, durable, running):
    calls = []

    def counted(task_id, body):
        return lambda value: (calls.append(task_id), body(value))[1]

    registry = {
        "a": counted("a", lambda v: v + 1),
        "y": counted("y", lambda v: v * 3),
        "x": counted("x", lambda v: v * 2),
        "join": counted("join", lambda joined: [[k, v] for k, v in joined.items()]),
    }
    workflow = build(("then", "a"), ("add_fork", [[("y", None)], [("x", None)]], "join"))
    with pytest.raises(KeyboardInterrupt):
        durable.run(workflow, "i", 1, dict(registry, join=lambda j: raise_(KeyboardInterrupt())))
    assert state_of(kt, store, "i") == ("InProgress", "join")
    running(store, [(workflow, registry)])
    assert settled(kt, store, "i") == ("Completed", [["y", 6], ["x", 4]])
    assert calls == ["a", "y", "x", "join"]


# Results are kept by id, so one task id may name two nodes around a fork. A durable walk passes
# every node whose result is stored and runs the first that has none; a worker takes the instance up
# where that walk would stand, so both end it alike. A worker once took up the first node of the id
# at every poll, saving a row each time that did not move the instance on, and never finished.
@pytest.mark.parametrize(
    "steps",
    [
        [("then", "check"), ("add_fork", [[("check", None)], [("y", None)]], "join")],
        [("add_fork", [[("x", None)], [("y", None)]], "join"), ("then", "x")],
    ],
    ids=["task then fork", "fork then task"],
)
def test_a_task_id_twice_around_a_fork_ends_as_a_durable_run(kt, store, durable, running, request,
                                                              steps):
    calls = []

    def counted(task_id, body):
        return lambda value: (calls.append(task_id), body(value))[1]

    registry = {
        "check": counted("check", lambda v: v + 1),
        "x": counted("x", lambda v: v + 1),
        "y": counted("y", lambda v: v * 10),
        "join": counted("join", lambda joined: joined),
    }
    workflow = with_start(*steps)
    for instance_id in ["resumed", "worked"]:
        assert durable.run(workflow, instance_id, 1, {}).status == "waiting"
    assert durable.resume(workflow, "resumed", registry).status == "completed"
    by_resume, calls[:] = list(calls), []
    running(store, [(workflow, registry)])
    wait_for(lambda: state_of(kt, store, "worked")[0] != "InProgress",
             "the worker never finished the instance that a durable resume completes")
    assert state_of(kt, store, "worked") == state_of(kt, store, "resumed")
    assert calls == by_resume
    if isinstance(store, korvel.PyPostgresBackend):
        url = request.getfixturevalue("database_url")
        rows = {i: int(psql_value(url, "SELECT count(*) FROM korvel_workflow_snapshot_history"
                                       " WHERE instance_id = '%s'" % i))
                for i in ["resumed", "worked"]}
        assert rows["worked"] <= rows["resumed"] + 2, rows


# A worker stores what a durable walk of the same fork stores, its branches' results, and not the
# join's input beside them besides: so one workflow with the same values fits, or fails, alike on
# both. A value's bytes take about four characters each in a stored snapshot; with 1,500 the fork
# fits a durable walk's row of 20,000 bytes and did not fit a worker's.
@pytest.mark.parametrize("length", [1000, 1500])
def test_a_worker_stores_a_fork_as_a_durable_walk_does(kt, database_url, monkeypatch, running,
                                                       length):
    monkeypatch.setenv("KORVEL_TEST_PG_MAX_ROW_BYTES", "20000")
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    workflow = with_start(("add_fork", [[("x", None)], [("y", None)]], "join"), ("then", "after"))
    registry = {
        "x": lambda v: "x" * length,
        "y": lambda v: v,
        "join": lambda joined: len(joined["x"]) + joined["y"],
        "after": lambda v: v + 1,
    }
    for instance_id in ["resumed", "worked"]:
        assert durable.run(workflow, instance_id, 1, {}).status == "waiting"
    assert durable.resume(workflow, "resumed", registry).status == "completed"
    running(store, [(workflow, registry)])
    settled(kt, store, "worked")
    assert state_of(kt, store, "worked") == state_of(kt, store, "resumed") == \
        ("Completed", length + 2)
    largest = {i: int(psql_value(database_url, "SELECT max(octet_length(data))"
                                               " FROM korvel_workflow_snapshot_history"
                                               " WHERE instance_id = '%s'" % i))
               for i in ["resumed", "worked"]}
    assert largest["worked"] <= largest["resumed"], largest


# A request that its instance cannot hold once applied (here a pause whose reason alone passes
# the row limit; in earnest, a long reason beside large results) would be refused at every try:
# it ends its own instance Failed with the refusal's text, and every other instance is served.
# Each poll once applied it first and ended with its refusal, so the ready task never ran; and a
# durable resume raised the refusal at every call.
@pytest.mark.parametrize("first", ["worker", "resume"])
def test_a_request_too_large_to_apply_ends_only_its_own_instance(kt, database_url, monkeypatch,
                                                                 running, first):
    monkeypatch.setenv("KORVEL_TEST_PG_MAX_ROW_BYTES", "20000")
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    parked = build(("delay", "long", 3600), ("then", "a"), name="parked")
    ready = with_start(("then", "a"), name="ready")
    assert durable.run(parked, "parked", 1, {}).status == "waiting"
    assert durable.run(ready, "ready", 1, {}).status == "waiting"
    durable.pause("parked", "r" * 30000, "ops")
    registry = {"a": lambda v: v + 1}
    if first == "resume":
        with pytest.raises(RuntimeError, match="^Serialization error: snapshot too large"):
            durable.resume(parked, "parked", registry)
    running(store, [(parked, registry), (ready, registry)])
    wait_for(lambda: state_of(kt, store, "ready")[0] == "Completed",
             "the ready instance's task never ran: the refused request stopped every poll")
    state, error = state_of(kt, store, "parked")
    assert state == "Failed", \
        "the request too large to apply left its instance %s, refused at every check" % state
    assert re.fullmatch(r"Serialization error: snapshot too large to store: its row would take "
                        r"\d+ bytes, more than the 20000 bytes that fit in one PostgreSQL row",
                        error), error
    again = durable.resume(parked, "parked", registry)
    assert (again.status, again.error) == ("failed", error)


def psql_value(url, sql):
    done = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", url,
                           "-c", sql], check=True, capture_output=True, text=True, timeout=60)
    return done.stdout.strip()


# While the flag is up, the server refuses every write of an instance row that matches the
# case's condition, and counts the refusals in a sequence (which no rollback takes back).
REFUSING_TRIGGER = """
CREATE TABLE fault (refusing boolean NOT NULL);
INSERT INTO fault VALUES (true);
CREATE SEQUENCE refusals;
CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT refusing FROM fault) AND (%s) THEN
    PERFORM nextval('refusals');
    RAISE EXCEPTION 'refused by the test';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON korvel_workflow_snapshots
  FOR EACH ROW EXECUTE FUNCTION refuse();
"""


# A write that the server refuses leaves nothing that workers cannot carry on: once the fault is
# gone, the instance completes through workers alone, and no task whose result was stored runs
# again. Refused are the worker's settle that ends the instance, the worker's settle that moves it
# from wa to wb, and a durable walk's completion after it stored wb's result (which leaves the
# instance standing at a finished task).
@pytest.mark.parametrize(
    "refused, first_runner, ran_once",
    [
        ("NEW.status = 'Completed'", "worker", ["wa"]),
        ("NEW.current_task_id = 'wb'", "worker", []),
        ("NEW.status = 'Completed'", "durable", ["wa", "wb"]),
    ],
    ids=["worker-final", "worker-middle", "durable-final"],
)
def test_refused_settle_is_carried_on_by_workers(kt, database_url, running, refused, first_runner,
                                                 ran_once):
    store = korvel.PyPostgresBackend(database_url)
    workflow = with_start(("then", "wa"), ("then", "wb"))
    durable = korvel.PyDurableEngine(store)
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    psql(database_url, REFUSING_TRIGGER % refused)

    calls = []

    def task(task_id):
        def run(x):
            calls.append(task_id)
            return x * 10
        return run

    registry = {"wa": task("wa"), "wb": task("wb")}
    if first_runner == "durable":
        with pytest.raises(korvel.WorkflowError, match="refused by the test"):
            durable.resume(workflow, "i", registry)
        assert state_of(kt, store, "i") == ("InProgress", "wb")
    else:
        running(store, [(workflow, registry)], claim_ttl_secs=1)
        wait_for(lambda: psql_value(database_url, "SELECT is_called FROM refusals") == "t")
    psql(database_url, "UPDATE fault SET refusing = false")
    if first_runner == "durable":
        running(store, [(workflow, registry)], claim_ttl_secs=1)
    assert settled(kt, store, "i") == ("Completed", 100)
    for task_id in ran_once:
        assert calls.count(task_id) == 1, calls


# A worker's settle that the store refuses, because the snapshot would not fit in a row, ends the
# instance Failed with the refusal's text, as a durable walk's does, instead of leaving the claim
# to lapse and the task to run again at every claim lifetime. Too large are a task's result, the
# same result of a task in a fork's branch, and a signal's payload that fits an event row but not
# the snapshot that records it at the wait.
@pytest.mark.parametrize("too_large", ["result", "branch result", "payload"])
def test_a_settle_too_large_to_store_ends_the_instance_failed(kt, database_url, monkeypatch,
                                                               running, too_large):
    monkeypatch.setenv("KORVEL_TEST_PG_MAX_ROW_BYTES", "20000")
    # A value's bytes take about four characters each in a stored snapshot. The payload would fit
    # a snapshot on its own (a send refuses one that never could), but not beside the input that
    # the instance stores twice (as its input and as the first delay's result).
    start = "y" * 2000 if too_large == "payload" else 1
    calls = []

    def a(value):
        calls.append(value)
        return 1 if too_large == "payload" else "x" * 10000

    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    if too_large == "branch result":
        workflow = with_start(("add_fork", [[("a", None)], [("y", None)]], "b"))
    else:
        workflow = with_start(("then", "a"), ("wait_for_signal", "gate", "go"), ("then", "b"))
    assert durable.run(workflow, "i", start, {}).status == "waiting"
    if too_large == "payload":
        durable.send_signal("i", "go", "x" * 1500)
    registry = {"a": a, "y": lambda value: value, "b": lambda value: value}
    running(store, [(workflow, registry)], claim_ttl_secs=1)
    state, error = settled(kt, store, "i")
    assert state == "Failed"
    assert re.fullmatch(r"Serialization error: snapshot too large to store: its row would take "
                        r"\d+ bytes, more than the 20000 bytes that fit in one PostgreSQL row",
                        error), error
    assert calls == [start]


# A settle that the server skips (a trigger that returns NULL for the instance row) is a store
# failure, not an instance moved on: the claim is left to lapse, so the task does not run again at
# the next poll. Nor does the task's retry policy run it again: it did not fail, in a chain or in a
# fork's branch (whose result is saved as the branch goes).
@pytest.mark.parametrize("where", ["chain", "branch"])
def test_a_settle_the_server_skips_leaves_the_claim_to_lapse(kt, database_url, running, where):
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    retried = M(retries=P(3, 0.0, 1.0))
    if where == "chain":
        workflow = with_start(("then", "a", retried), ("then", "b"))
    else:
        workflow = with_start(("add_fork", [[("a", retried)], [("c", None)]], "b"))
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    calls = []

    def a(value):
        if not calls:
            psql(database_url, SKIPPING_TRIGGER)
        calls.append(value)
        return value

    registry = {"a": a, "b": lambda value: value, "c": lambda value: value}
    running(store, [(workflow, registry)], claim_ttl_secs=30)
    wait_for(lambda: calls)
    time.sleep(0.5)  # many polls
    assert calls == [1], "the task ran again: the skipped settle was taken for an instance moved " \
                         "on, or for a failure of the task"
    assert state_of(kt, store, "i") == ("InProgress", "a")


# The same when the server hides the instance row from the settle's locked read (a row-level
# security policy that lets the worker's role update no instance row): a store failure, not a
# missing instance, so the claim is left to lapse instead of the task running at every poll.
def test_a_settle_hidden_from_the_lock_leaves_the_claim_to_lapse(kt, database_url,
                                                                 hidden_from_updates, running):
    workflow = chain("a", "b")

    def interrupted(value):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):  # leaves the instance at its first task
        korvel.PyDurableEngine(korvel.PyPostgresBackend(database_url)).run(
            workflow, "i", 1, {"a": interrupted})
    calls = []
    store = korvel.PyPostgresBackend(hidden_from_updates)
    running(store, [(workflow, {"a": lambda value: calls.append(value) or value,
                                "b": lambda value: value})], claim_ttl_secs=30)
    wait_for(lambda: calls)
    time.sleep(0.5)  # many polls
    assert calls == [1], "the task ran again: the hidden row was taken for a missing instance"
    assert state_of(kt, store, "i") == ("InProgress", "a")


# A task's error text too large to store is stored cut to fit, saying so and how long it was: the
# instance ends Failed (or records its retry) where the whole text would be refused at every try,
# leaving the task to run again and again. The durable run answers what it stored. The cut counts
# each character as it is stored: those that the stored JSON escapes take up to six bytes each.
@pytest.mark.parametrize("runner", ["durable", "worker"])
@pytest.mark.parametrize("retried", [False, True], ids=["for good", "retried"])
@pytest.mark.parametrize("char", ["e", "\0", '"', "\\", "\x01"],
                         ids=["plain", "nul", "quote", "backslash", "control"])
def test_a_failure_too_large_to_store_is_stored_cut_to_fit(kt, database_url, monkeypatch,
                                                           running, runner, retried, char):
    monkeypatch.setenv("KORVEL_TEST_PG_MAX_ROW_BYTES", "20000")
    calls = []

    def work(value):
        calls.append(value)
        if len(calls) == 1:
            raise ValueError(char * 30000)
        return "done"

    step = ("then", "work", M(retries=P(1, 0.0, 1.0))) if retried else ("then", "work")
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    registry = {"work": work}
    if runner == "durable":
        status = durable.run(build(step), "i", 1, registry)
    else:
        workflow = with_start(step)
        assert durable.run(workflow, "i", 1, {}).status == "waiting"
        running(store, [(workflow, registry)], claim_ttl_secs=1)
        # Settled, or the task run again because its failure was never stored.
        wait_for(lambda: state_of(kt, store, "i")[0] != "InProgress" or len(calls) > 1 + retried)
    state, detail = state_of(kt, store, "i")
    assert state != "InProgress", "the failure too large to store was never stored: %r" % calls
    cut = (r"ValueError: (%s)+ \.\.\. \[error text cut to fit the store: \d+ bytes in all\]"
           % re.escape(char))
    if retried:
        assert (state, calls) == ("Completed", [1, 1]), \
            "the retry record with an error text too large to store was refused"
        kept = psql_value(database_url, "SELECT count(*) FROM korvel_workflow_snapshot_history"
                          " WHERE position('cut to fit' in convert_from(data, 'UTF8')) > 0")
        assert int(kept) >= 1
    else:
        assert calls == [1], "the task ran again: its failure, too large to store, was not stored"
        assert state == "Failed"
        assert re.search(cut, detail), detail[-200:]
        assert len(detail) < 20000
        if runner == "durable":
            assert (status.status, status.error) == ("failed", detail)
        time.sleep(0.3)  # a worker that let the task run again would do so within a few polls
        assert calls == [1]


def test_a_run_given_no_task_leaves_its_first_task_to_the_workers(kt, store, durable, running):
    # A durable run whose registry lacks its first task stores it at that task and answers
    # failed; a worker that has the task carries the instance on.
    workflow = chain("work", "after")
    status = durable.run(workflow, "i", 1, {})
    assert status.status == "failed" and "Task 'work' not found" in status.error
    running(store, [(workflow, {"work": lambda x: x + 1, "after": lambda x: x * 2})])
    assert settled(kt, store, "i") == ("Completed", 4)


def fork_workflow():
    """A task, then a fork (branch "bb" a chain of two), then its join; parked first for workers.
    The child below builds the same."""
    builder = korvel.PyFlowBuilder("w")
    builder.delay("start", 0)
    builder.then("pre")
    builder.add_fork([[("ba", None)], [("bb", None), ("bb2", None)], [("c", None)]], "join")
    return builder.build()


def logging_tasks(log):
    """Tasks that write "begin <id>" and "done <id>" to `log`, one write each."""
    def task(name):
        def run(value):
            with open(log, "a") as f:
                f.write("begin %s\n" % name)
            with open(log, "a") as f:
                f.write("done %s\n" % name)
            return name
        return run
    return {name: task(name) for name in ["pre", "ba", "bb", "bb2", "c", "join"]}


# A worker in a process of its own that runs the fork's tasks, logging them, and stops inside the
# fork: killed while "bb2" runs ("kill": the parent kills it once it says so), or interrupted by
# Ctrl-C while "bb" runs ("interrupt": the interpreter exits, letting "bb" finish).
FORK_IN_A_CHILD = textwrap.dedent(
    """
    import os, signal, sys, time
    import _korvel as korvel
    url, log, stop = sys.argv[1:4]

    def task(name):
        def run(value):
            with open(log, "a") as f:
                f.write("begin %s\\n" % name)
            if name == "bb2" and stop == "kill":
                print("in bb2", flush=True)
                time.sleep(60)
            if name == "bb" and stop == "interrupt":
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.2)
            with open(log, "a") as f:
                f.write("done %s\\n" % name)
            return name
        return run

    builder = korvel.PyFlowBuilder("w")
    builder.delay("start", 0)
    builder.then("pre")
    builder.add_fork([[("ba", None)], [("bb", None), ("bb2", None)], [("c", None)]], "join")
    ttl = 1 if stop == "kill" else 300
    korvel.PyWorker("child", korvel.PyPostgresBackend(url), poll_interval_secs=0.005,
                    claim_ttl_secs=ttl).start(
        [(builder.build(), {n: task(n) for n in ["pre", "ba", "bb", "bb2", "c", "join"]})])
    print("ready", flush=True)
    sys.stdin.readline()
    """
)


# A worker stores the task before a fork and each branch task as it finishes, as a durable walk
# does. Killed inside the fork, the next worker runs again only the task that was in flight;
# stopped by Ctrl-C, it stores what it finished and releases its claim, so the next worker goes on
# at its next poll rather than after the claim's lifetime (300 s here).
@pytest.mark.parametrize("stop", ["kill", "interrupt"])
def test_a_worker_stopped_inside_a_fork_keeps_what_it_finished(kt, database_url, running,
                                                               tmp_path, stop):
    store = korvel.PyPostgresBackend(database_url)
    workflow = fork_workflow()
    assert korvel.PyDurableEngine(store).run(workflow, "i", 1, {}).status == "waiting"
    log = str(tmp_path / "log")
    with Child(FORK_IN_A_CHILD, database_url, log, stop) as child:
        assert child.line(timeout=LIMIT) == "ready"
        if stop == "kill":
            assert child.line(timeout=LIMIT, fault="the child's worker never reached the fork's "
                                                   "task bb2") == "in bb2"
            child.process.kill()
        child.wait(timeout=LIMIT)
    running(store, [(workflow, logging_tasks(log))])
    wait_for(lambda: state_of(kt, store, "i")[0] == "Completed",
             "the next worker never completed the instance: the stopped worker kept its claim")
    with open(log) as f:
        begun = collections.Counter(line.split()[1] for line in f if line.startswith("begin"))
    rerun = {"bb2": 2} if stop == "kill" else {}
    expected = {name: rerun.get(name, 1) for name in ["pre", "ba", "bb", "bb2", "c", "join"]}
    assert begun == expected, "tasks the stopped worker had finished ran again: %r" % begun


# ---- claims that outlive their task, and timeouts --------------------------------------------

# The claim lifetime of the tests below, which the keeper extends every half of it. A long task
# outlives three of them and the in-memory store's first expiry (whole seconds, rounded up: at most
# 1.5 s after the claim), so that a claim that is not kept lapses while the task runs.
CLAIM_TTL = 0.5
LONG = 1.8


def sleeping(seconds):
    time.sleep(seconds)


def computing(seconds):
    """Computes in Python holding the interpreter lock throughout: no other thread is given the
    lock before the switch interval, raised past the computation, has passed."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pass
    finally:
        sys.setswitchinterval(interval)


def stop_all(handles):
    """Shuts the workers down and waits for them: a task that a second worker took up runs to its
    end first, so it is counted."""
    for handle in handles:
        handle.shutdown()
    for handle in handles:
        handle.join()


# A task longer than two claim lifetimes, beside a second worker, runs once: its worker's claim
# keeper, on a thread of its own, extends the claim while the task sleeps or computes holding the
# interpreter lock, so the claim never lapses for the other worker to take.
@pytest.mark.parametrize("work", [sleeping, computing], ids=["sleeping", "computing"])
def test_a_task_longer_than_its_claim_runs_once(kt, store, durable, running, work):
    began = []

    def long_task(x):
        began.append(x)
        work(LONG)
        return x + 1

    workflow = with_start(("then", "long"))
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    handles = [running(store, [(workflow, {"long": long_task})], worker_id,
                       claim_ttl_secs=CLAIM_TTL) for worker_id in ["w1", "w2"]]
    assert settled(kt, store, "i") == ("Completed", 2)
    stop_all(handles)
    assert len(began) == 1, "the claim lapsed while the task ran: it ran %d times" % len(began)


# The same for a fork run under one claim: each branch task runs once, though the fork outlives
# the claim (its branches run one after the other on the worker's thread).
def test_a_fork_longer_than_its_claim_runs_each_branch_task_once(kt, store, durable, running):
    began = collections.Counter()

    def branch(name):
        def run(x):
            began[name] += 1
            time.sleep(LONG / 2)
            return name
        return run

    workflow = with_start(("add_fork", [[("x", None)], [("y", None)]], "join"))
    registry = {"x": branch("x"), "y": branch("y"),
                "join": lambda joined: (began.update(["join"]), sorted(joined.values()))[1]}
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    handles = [running(store, [(workflow, registry)], worker_id, claim_ttl_secs=CLAIM_TTL)
               for worker_id in ["w1", "w2"]]
    assert settled(kt, store, "i") == ("Completed", ["x", "y"])
    stop_all(handles)
    assert began == {"x": 1, "y": 1, "join": 1}, "the fork's claim lapsed: %r" % began


# A durable resume of an instance that a worker runs under its live claim (a task, or a fork taken
# up under a claim of its own) changes nothing and answers "in_progress": it applies no pending
# request (the worker does, after it settles the task, so the pause holds and the task's result is
# kept) and runs nothing beside the worker. The task runs once; a run beside the worker returns at
# once, so the fault shows as a wrong answer, not a hang.
@pytest.mark.parametrize("case", ["pause", "task", "fork"])
def test_a_resume_while_a_worker_runs_the_instance_changes_nothing(kt, store, durable, running,
                                                                   case):
    started, gate = threading.Event(), threading.Event()
    calls = []

    def slow(x):
        calls.append("slow")
        if not started.is_set():
            started.set()
            gate.wait(LIMIT)
        return x

    def record(task_id, body):
        return lambda value: (calls.append(task_id), body(value))[1]

    registry = {"slow": slow, "last": record("last", lambda x: x + 1),
                "quick": record("quick", lambda x: x), "join": record("join", lambda j: j["slow"])}
    if case == "fork":
        workflow = with_start(("add_fork", [[("slow", None)], [("quick", None)]], "join"),
                              ("then", "last"))
        ran = ["slow", "quick", "join", "last"]
    else:
        workflow = with_start(("then", "slow"), ("then", "last"))
        ran = ["slow", "last"]
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    running(store, [(workflow, registry)])
    assert started.wait(LIMIT), "the worker never ran the task"

    try:  # the worker's task goes on however this ends, so that a failure shows at once
        if case == "pause":
            durable.pause("i", "audit", "ops")
        before = state_of(kt, store, "i")
        for _ in range(3):
            answer = durable.resume(workflow, "i", {} if case == "pause" else registry).status
            assert answer == "in_progress", \
                "a resume under the worker's live claim answered %r" % answer
        assert state_of(kt, store, "i") == before
        assert calls == ["slow"], "the resume ran a task beside the worker"
    finally:
        gate.set()

    if case == "pause":
        assert settled(kt, store, "i") == ("Paused", ("audit", "ops"))
        assert durable.resume(workflow, "i", {}).status == "paused"
        durable.unpause("i")
    assert settled(kt, store, "i") == ("Completed", 2)
    assert calls == ran


def claim_ahead(database_url):
    """How far the stored claim's expiry lies ahead of the server's now, in seconds; None without a
    claim."""
    text = psql_value(database_url,
                      "SELECT extract(epoch FROM expires_at - now()) FROM korvel_task_claims")
    return float(text) if text else None


# However long a task runs, its kept claim expires about one lifetime after now, never before it:
# each extension moves the expiry to a lifetime past the worker's now, and the next comes half a
# lifetime later.
# (Were each extension to add a lifetime to the stored expiry, the expiry would run ahead by about
# as long as the task has run: some 3 s here.)
def test_a_kept_claim_expires_about_a_lifetime_past_now(kt, database_url, running):
    store = korvel.PyPostgresBackend(database_url)
    ttl = 0.5
    began = threading.Event()

    def long_task(x):
        began.set()
        time.sleep(3.5)
        return x

    workflow = with_start(("then", "long"))
    assert korvel.PyDurableEngine(store).run(workflow, "i", 1, {}).status == "waiting"
    running(store, [(workflow, {"long": long_task})], claim_ttl_secs=ttl)
    assert began.wait(LIMIT), "the worker never ran the task"
    time.sleep(1.5)
    ahead = []
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        ahead.append(claim_ahead(database_url))
        time.sleep(0.05)
    assert None not in ahead, "the claim went while the task ran"
    assert min(ahead) > 0, "the claim lapsed while the task ran: %.2f s behind now" % -min(ahead)
    assert max(ahead) <= ttl * 1.5, \
        "the claim's expiry ran ahead of a lifetime past now: %.2f s" % max(ahead)
    assert settled(kt, store, "i") == ("Completed", 1)


# ---- durable walks hold the claim of what they run --------------------------------------------


def counting(began, *task_ids, seconds=0.0):
    """A registry whose tasks count how often each (instance, task) began, pass their value on, and
    take `seconds` each."""
    def make(task_id):
        def run(value):
            began[(value, task_id)] += 1
            time.sleep(seconds)
            return value
        return run
    return {task_id: make(task_id) for task_id in task_ids}


# Resumes beside two workers: every task of every instance begins once, whoever runs it, and every
# instance completes. (A resume that read the claims and then walked without one let a worker's
# poll claim the same task meanwhile.)
def test_a_resume_loop_beside_two_workers_begins_every_task_once(kt, store, durable, running):
    steps = ("t1", "t2", "t3", "t4")
    workflow = with_start(*(("then", t) for t in steps))
    began = collections.Counter()
    registry = counting(began, *steps, seconds=0.02)
    ids = ["i%d" % n for n in range(12)]
    for instance_id in ids:
        assert durable.run(workflow, instance_id, instance_id, {}).status == "waiting"
    for worker_id in ["w1", "w2"]:
        running(store, [(workflow, registry)], worker_id, claim_ttl_secs=2.0)
    deadline = time.monotonic() + 3 * LIMIT
    while any(state_of(kt, store, i)[0] != "Completed" for i in ids):
        assert time.monotonic() < deadline, "the instances were never all completed"
        for instance_id in ids:
            durable.resume(workflow, instance_id, registry)
    doubled = {key: n for key, n in began.items() if n != 1}
    assert doubled == {} and len(began) == len(ids) * len(steps), \
        "tasks began twice (or never): %r" % doubled


# A pause that lands while a fork's last branch runs leaves the instance at the fork with both
# branches' results stored. After the unpause a resume settles the fork, taking the join's claim in
# that save, and runs the join while a worker polls: the worker is offered nothing (once it carried
# the fork on under the resume, and the join ran twice).
def test_a_resume_past_stored_branches_beside_a_worker_runs_the_join_once(kt, store, durable,
                                                                          running):
    workflow = build(("add_fork", [[("x", None)], [("y", None)]], "j"), ("then", "k"))
    began = collections.Counter()

    def y(value):
        began["y"] += 1
        pause = threading.Thread(target=lambda: durable.pause("i"))
        pause.start()
        pause.join(LIMIT)
        return value

    def counted(task_id, body, seconds=0.0):
        def run(value):
            began[task_id] += 1
            time.sleep(seconds)
            return body(value)
        return run

    registry = {"x": counted("x", lambda v: v), "y": y,
                "j": counted("j", lambda joined: joined["x"] + joined["y"], seconds=0.5),
                "k": counted("k", lambda v: v + 1)}
    assert durable.run(workflow, "i", 1, registry).status == "paused"
    durable.unpause("i")
    running(store, [(workflow, registry)])
    assert durable.resume(workflow, "i", registry).status == "completed"
    assert settled(kt, store, "i") == ("Completed", 3)
    assert began == {"x": 1, "y": 1, "j": 1, "k": 1}, "a task began twice: %r" % began


# A run whose first node is a task, while a worker serves the workflow: the run's first save
# holds the task's claim, so the worker never offers it; the run carries the instance through.
def test_a_run_of_a_first_task_beside_a_worker_begins_it_once(store, durable, running):
    workflow = chain("first", "second")
    began = collections.Counter()
    registry = counting(began, "first", "second", seconds=0.3)
    running(store, [(workflow, registry)])
    assert durable.run(workflow, "i", "i", registry).status == "completed"
    assert began == {("i", "first"): 1, ("i", "second"): 1}


# Tasks that each outlast several claim lifetimes, in a run beside a worker: the claim of the first
# (taken with the run's first save) and of the second (moved on to it with the save after the first)
# are kept alive while they run, so the worker never offers either; each begins once.
def test_a_walks_claims_outlive_their_lifetime_while_its_tasks_run(store, running):
    workflow = chain("first", "second")
    began = collections.Counter()
    registry = counting(began, "first", "second", seconds=0.8)
    running(store, [(workflow, registry)])
    durable = korvel.PyDurableEngine(store, claim_ttl_secs=0.2)
    assert durable.run(workflow, "i", "i", registry).status == "completed"
    assert began == {("i", "first"): 1, ("i", "second"): 1}, "a worker ran a task the walk held"


# A walk that reaches a task whose claim a worker holds (a claim row written straight in the table,
# as a worker elsewhere holds it) runs nothing there and answers "in_progress", the task before it
# saved; once the claim is gone a resume carries the instance on.
def test_a_walk_that_reaches_a_task_a_worker_holds_answers_in_progress(kt, database_url):
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    began = collections.Counter()
    registry = counting(began, "first", "second")
    psql(database_url, "INSERT INTO korvel_task_claims (instance_id, task_id, worker_id, "
                       "expires_at) VALUES ('i', 'second', 'w9', now() + interval '1 hour')")
    workflow = chain("first", "second")
    assert durable.run(workflow, "i", "i", registry).status == "in_progress"
    assert state_of(kt, store, "i") == ("InProgress", "second")
    assert durable.resume(workflow, "i", registry).status == "in_progress"
    assert began == {("i", "first"): 1}
    psql(database_url, "DELETE FROM korvel_task_claims")
    assert durable.resume(workflow, "i", registry).status == "completed"
    assert began == {("i", "first"): 1, ("i", "second"): 1}


# A claim left on a task the instance has passed (a release that failed) keeps nothing: a resume
# carries the instance on, as a worker's poll would.
def test_a_claim_left_on_a_finished_task_keeps_no_resume_off(kt, database_url):
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    began = collections.Counter()
    registry = counting(began, "first", "second")
    workflow = chain("first", "second")
    # Without "second" in its registry the run stops there, the instance left at that task.
    assert durable.run(workflow, "i", "i", {"first": registry["first"]}).status == "failed"
    assert state_of(kt, store, "i") == ("InProgress", "second")
    psql(database_url, "INSERT INTO korvel_task_claims (instance_id, task_id, worker_id, "
                       "expires_at) VALUES ('i', 'first', 'w9', now() + interval '1 hour')")
    assert durable.resume(workflow, "i", registry).status == "completed"
    assert began == {("i", "first"): 1, ("i", "second"): 1}


# A durable run, in a process of its own, that prints when its task begins and then sleeps until it
# is killed; its claims last `argv[2]` seconds.
WALKING_CHILD = textwrap.dedent(
    """
    import sys, time
    import _korvel as korvel

    def sleep(value):
        print("began", flush=True)
        time.sleep(120)
        return value

    builder = korvel.PyFlowBuilder("w")
    builder.then("long")
    engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(sys.argv[1]),
                                    claim_ttl_secs=float(sys.argv[2]))
    engine.run(builder.build(), "i", 1, {"long": sleep})
    """
)


# A walking process killed in the middle of a task: a resume from another process takes its claim
# over and completes the instance at once; without one, the workers leave the task alone while the
# dead walk's claim lives and take it up once it has lapsed, about one lifetime later (its last
# extension came before the kill; the bound leaves a loaded machine two lifetimes more).
@pytest.mark.parametrize("then", ["resume", "workers"])
def test_a_killed_walks_task_is_resumed_at_once_or_taken_up_a_lifetime_later(
        kt, database_url, running, then):
    store = korvel.PyPostgresBackend(database_url)
    ttl = 2.0 if then == "workers" else 300.0
    with Child(WALKING_CHILD, database_url, str(ttl)) as child:
        assert child.line(timeout=LIMIT, fault="the child's run never began its task") == "began"
        child.process.kill()
        killed = time.monotonic()
        child.wait(timeout=LIMIT)
    began = []  # (who ran the task, seconds after the kill)
    registry = {"long": lambda x: (began.append((then, time.monotonic() - killed)), x)[1]}
    workflow = build(("then", "long"))
    if then == "resume":
        assert korvel.PyDurableEngine(store).resume(workflow, "i", registry).status == "completed"
    else:
        running(store, [(workflow, registry)], claim_ttl_secs=ttl)
        time.sleep(ttl / 4)
        assert began == [], "a worker ran the task beside the live claim of the killed walk"
        assert settled(kt, store, "i") == ("Completed", 1)
        after = began[0][1]
        assert after < 3 * ttl, "the workers took the task up %.1f s after the kill" % after
    assert [who for who, _ in began] == [then]


# A worker in a process of its own that claims with a 1 s lifetime and runs a task that says so and
# then sleeps until it is killed.
SLEEPING_CHILD = textwrap.dedent(
    """
    import sys, time
    import _korvel as korvel

    def sleep(value):
        print("began", flush=True)
        time.sleep(120)
        return value

    builder = korvel.PyFlowBuilder("w")
    builder.delay("start", 0)
    builder.then("long")
    korvel.PyWorker("child", korvel.PyPostgresBackend(sys.argv[1]), poll_interval_secs=0.005,
                    claim_ttl_secs=1).start([(builder.build(), {"long": sleep})])
    sys.stdin.readline()
    """
)


# A worker killed late in a long task leaves its claim to lapse about one lifetime after its last
# extension, whatever the task's length: another worker takes the task up then. (Were the expiry
# to run ahead by as long as the task had run, it would take the task up some 7 s after the kill.)
def test_a_killed_workers_task_is_taken_up_about_a_lifetime_later(kt, database_url, running):
    store = korvel.PyPostgresBackend(database_url)
    ttl = 1.0
    workflow = with_start(("then", "long"))
    assert korvel.PyDurableEngine(store).run(workflow, "i", 1, {}).status == "waiting"
    with Child(SLEEPING_CHILD, database_url) as child:
        assert child.line(timeout=LIMIT, fault="the child's worker never ran the task") == "began"
        time.sleep(6 * ttl)
        child.process.kill()
        killed = time.monotonic()
        child.wait(timeout=LIMIT)
    taken_up = []

    def long_task(x):
        taken_up.append(time.monotonic())
        return x

    running(store, [(workflow, {"long": long_task})], "w2", claim_ttl_secs=ttl)
    assert settled(kt, store, "i") == ("Completed", 1)
    after = taken_up[0] - killed
    assert after < 5 * ttl, "the task was taken up %.1f s after its worker was killed" % after


# The server stopped while a task runs, for longer than its claim had left, and started again
# before the task ends: the claim keeper goes on trying all along, and once the server is back it
# extends the lapsed claim to a lifetime past now (nobody took it meanwhile). A second worker that
# polls after that finds the claim live, so the task runs once and completes.
@pytest.mark.server_restart
def test_a_claim_that_lapsed_in_an_outage_is_revived_by_its_keeper(kt, database_url, running,
                                                                   monkeypatch):
    monkeypatch.setenv("KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS", "500")
    store = korvel.PyPostgresBackend(database_url)
    ttl = 0.5
    began = []
    go_on = threading.Event()

    def long_task(x):
        began.append(x)
        assert go_on.wait(LIMIT)
        return x + 1

    workflow = with_start(("then", "long"))
    assert korvel.PyDurableEngine(store).run(workflow, "i", 1, {}).status == "waiting"
    handles = [running(store, [(workflow, {"long": long_task})], "w1", claim_ttl_secs=ttl)]
    wait_for(lambda: began, "the worker never ran the task")
    with server_down():
        time.sleep(8 * ttl)
    time.sleep(2 * ttl)  # the keeper tries every quarter lifetime
    handles.append(running(store, [(workflow, {"long": long_task})], "w2", claim_ttl_secs=ttl))
    time.sleep(4 * ttl)
    go_on.set()
    assert settled(kt, store, "i") == ("Completed", 2)
    stop_all(handles)
    assert len(began) == 1, "the claim lapsed in the outage: the task ran %d times" % len(began)


# On PostgreSQL each worker holds two sessions, its own and its claim keeper's, both opened by
# `start`: a worker whose keeper gets no session (the role's connection limit is spent) is not
# started, and runs nothing, rather than claiming tasks whose claims it could not keep.
def test_a_worker_whose_claim_keeper_gets_no_session_does_not_start(kt, database_url,
                                                                    monkeypatch):
    # A session refused for the limit is asked for again until the acquire timeout; the tested
    # build reads it from the environment.
    monkeypatch.setenv("KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS", "300")
    workflow = with_start(("then", "a"))
    prepared = korvel.PyPostgresBackend(database_url)
    assert korvel.PyDurableEngine(prepared).run(workflow, "i", 1, {}).status == "waiting"
    del prepared
    # The store object, the first worker (its two sessions) and the second worker's own session.
    with role_with_connection_limit(database_url, 4) as url:
        role = urllib.parse.urlsplit(url).username
        store = korvel.PyPostgresBackend(url)
        first = korvel.PyWorker("w1", store, poll_interval_secs=FAST).start([])  # serves nothing
        try:
            began = []
            second = korvel.PyWorker("w2", store, poll_interval_secs=FAST)
            # What the last try met is named: the server's refusal, or, when the acquire's time
            # ran out while a try was still under way (a loaded machine), that try's timeout.
            refused = ('pool timed out while waiting for an open connection: connection to '
                       r'server at "127\.0\.0\.1", port \d+ failed: (FATAL:  too many '
                       'connections for role "%s"|timed out while connecting)$' % role)
            with pytest.raises(RuntimeError, match=refused):
                second.start([(workflow, {"a": began.append})])
            # The second worker's own session goes with it.
            wait_until(lambda: sessions(database_url, "usename = '%s'" % role) == 3)
            time.sleep(0.2)  # many polls' time, had it started
            assert began == [], "the worker that could not start ran a task"
            assert state_of(kt, store, "i")[0] == "InProgress"
        finally:
            first.shutdown()
            first.join()


# A fork branch's task that overruns its timeout, with no retry, ends its instance Failed; the
# worker goes on serving: it runs another instance to its end, and its join waits for a shutdown.
def test_a_timed_out_task_ends_its_instance_not_the_worker(kt, store, durable, running):
    def slow(x):
        time.sleep(0.6)
        return x

    timed = with_start(("add_fork", [[("slow", M(timeout_secs=0.2))], [("quick", None)]], "join"),
                       name="timed")
    after = with_start(("then", "after"), name="after")
    registry = {"slow": slow, "quick": lambda x: x, "join": lambda joined: joined,
                "after": lambda x: x + 1}
    assert durable.run(timed, "timed", 1, {}).status == "waiting"
    handle = running(store, [(timed, registry), (after, registry)])
    joiner = threading.Thread(target=handle.join)
    joiner.start()
    assert settled(kt, store, "timed") == ("Failed", "Task 'slow' timed out after 200ms")
    assert durable.run(after, "after", 1, {}).status == "waiting"
    wait_for(lambda: state_of(kt, store, "after") == ("Completed", 2),
             "the worker served nothing after the timeout")
    assert joiner.is_alive(), "join() returned without a shutdown: the timeout stopped the worker"
    handle.shutdown()
    joiner.join(LIMIT)
    assert not joiner.is_alive(), "join() did not return after the shutdown"


# ---- the handle ----------------------------------------------------------------------------


class HandleRequest(threading.Thread):
    """A handle request made from a thread of its own.

    `handed_over()` tells once the request is on the worker's runtime. The handle hands it over
    before it lets the interpreter lock go, and `run` lets the lock go only at its first
    instruction or inside that call: a thread seen (by a thread that holds the lock) standing in
    `run` past its first instruction is inside the call or past it."""

    def __init__(self, call, *args, **kwargs):
        super().__init__()
        self._call = functools.partial(call, *args, **kwargs)
        self.returned = False
        self.result = None  # what the call returned, once `returned`

    def run(self):
        self.result = self._call()
        self.returned = True

    def handed_over(self):
        frame = sys._current_frames().get(self.ident)
        while frame is not None and frame.f_code is not HandleRequest.run.__code__:
            frame = frame.f_back
        return self.returned or (frame is not None and frame.f_lasti > 0)


def test_control_requests_through_the_handle(kt, store, durable, running):
    gate = threading.Event()
    started = threading.Event()

    def slow(x):
        started.set()
        gate.wait(LIMIT)
        return x

    workflow = with_start(("then", "slow"), ("then", "after"))
    for instance in ["paused", "cancelled"]:
        assert durable.run(workflow, instance, 1, {}).status == "waiting"
    handle = running(store, [(workflow, {"slow": slow, "after": lambda x: "done"})])

    # A request from another thread while a Python task runs waits for the task, then lands.
    wait_for(started.is_set)
    requests = [HandleRequest(handle.pause_workflow, "paused", "audit", "ops"),
                HandleRequest(handle.cancel_workflow, instance_id="cancelled")]
    for request in requests:
        request.start()
    # Opening the gate before both requests are on the worker's runtime would let the worker
    # run `after` first.
    wait_for(lambda: all(request.handed_over() for request in requests),
             "a request never reached the worker's runtime")
    gate.set()
    for request in requests:
        request.join()
    assert settled(kt, store, "paused") == ("Paused", ("audit", "ops"))
    assert settled(kt, store, "cancelled")[0] == "Cancelled"

    assert handle.unpause_workflow("paused") is None
    assert settled(kt, store, "paused") == ("Completed", "done")

    not_paused = 'Cannot pause workflow in state: Workflow is not paused (current state: "Completed")'
    with pytest.raises(korvel.BackendError, match="^Snapshot not found: ghost$"):
        handle.unpause_workflow("ghost")
    with pytest.raises(korvel.BackendError) as info:
        handle.unpause_workflow("paused")
    assert str(info.value) == not_paused
    with pytest.raises(korvel.BackendError, match="^Cannot pause workflow in state: Cancelled$"):
        handle.pause_workflow("cancelled")
    with pytest.raises(TypeError, match="^argument 'reason': "):
        handle.cancel_workflow("paused", reason=1)


# A pause asked for while a worker runs the instance's task waits for the task's end; an unpause
# meanwhile, from the engine or the handle, takes it back, and the instance goes on to its end
# (the worker's own runtime is busy with the task: the handle's unpause lands once the task returns,
# before the worker settles it). An instance in progress without a pending pause is refused.
@pytest.mark.parametrize("caller", ["engine", "handle"])
def test_an_unpause_takes_back_a_pause_that_has_not_landed(kt, store, durable, running, caller):
    gate = threading.Event()
    started = threading.Event()

    def slow(x):
        started.set()
        gate.wait(LIMIT)
        return x

    workflow = with_start(("then", "slow"), ("then", "after"))
    parked = build(("wait_for_signal", "gate", "go"), name="parked")
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    assert durable.run(parked, "parked", 1, {}).status == "awaiting_signal"
    handle = running(store, [(workflow, {"slow": slow, "after": lambda x: "done"})])
    unpause = durable.unpause if caller == "engine" else handle.unpause_workflow
    not_paused = ('Cannot pause workflow in state: Workflow is not paused (current state: '
                  '"InProgress")')
    wait_for(started.is_set)
    assert durable.pause("i", "audit") is None
    if caller == "engine":
        assert durable.unpause("i") is None
        with pytest.raises(korvel.BackendError) as info:
            durable.unpause("i")  # nothing is pending any more
        assert str(info.value) == not_paused
        gate.set()
    else:
        request = HandleRequest(handle.unpause_workflow, "i")
        request.start()
        wait_for(request.handed_over, "the unpause never reached the worker's runtime")
        gate.set()
        request.join(LIMIT)
        assert request.returned, "the unpause raised"
        assert request.result is None
    assert settled(kt, store, "i") == ("Completed", "done")
    with pytest.raises(korvel.BackendError) as info:
        unpause("parked")
    assert str(info.value) == not_paused


def test_signal_sent_to_a_parked_wait(kt, store, durable, running):
    # Sent after the instance parked at the wait: the workers' polls settle the wait with it and
    # carry the instance on, with no resume.
    workflow = with_start(("then", "a"), ("wait_for_signal", "gate", "go"), ("then", "b"))
    registry = {"a": lambda x: x, "b": lambda x: [x, "b"]}
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    handle = running(store, [(workflow, registry)])
    wait_for(lambda: state_of(kt, store, "i") == ("InProgress", "gate"))
    with pytest.raises(TypeError):
        handle.send_signal("i", "go", object())  # nothing is buffered
    assert handle.send_signal("i", "go", "payload") is None
    assert settled(kt, store, "i", fault="the workers' polls left the signal wait parked") == \
        ("Completed", ["payload", "b"])


def test_timed_out_wait_is_settled_by_the_workers(kt, store, durable, running):
    # No signal comes: once the timeout has passed, the polls settle the wait with an empty result
    # (None to the next task), with no resume; a wait without a timeout stays parked.
    timed = with_start(("then", "a"), ("wait_for_signal", "gate", "go", 0.2), ("then", "b"),
                       name="timed")
    endless = with_start(("then", "a"), ("wait_for_signal", "gate", "go"), ("then", "b"),
                         name="endless")
    registry = {"a": lambda x: x, "b": lambda x: [x, "b"]}
    assert durable.run(timed, "timed", 1, {}).status == "waiting"
    assert durable.run(endless, "endless", 1, {}).status == "waiting"
    running(store, [(timed, registry), (endless, registry)])
    wait_for(lambda: state_of(kt, store, "endless") == ("InProgress", "gate"))
    assert settled(kt, store, "timed", fault="the workers' polls left the timed-out wait parked") \
        == ("Completed", [None, "b"])
    assert state_of(kt, store, "endless") == ("InProgress", "gate")


def test_shutdown_join_and_what_comes_after(memory):
    handle = korvel.PyWorker("w1", memory, poll_interval_secs=FAST).start([])
    assert repr(handle) == "WorkerHandle(...)"
    assert handle.shutdown() is None
    assert handle.shutdown() is None  # dropped: a stop already waits
    joiners = [threading.Thread(target=handle.join) for _ in range(2)]
    for joiner in joiners:
        joiner.start()
    for joiner in joiners:
        joiner.join()
    assert handle.join() is None
    assert handle.shutdown() is None
    assert repr(handle) == "WorkerHandle(...)"
    with pytest.raises(korvel.BackendError) as info:
        handle.pause_workflow("i")
    assert str(info.value) == "Backend error: Worker runtime shut down before operation completed"
    with pytest.raises(TypeError):
        korvel.PyWorkerHandle()


def test_calls_from_inside_a_task_of_the_worker_are_refused(kt, store, durable, running):
    seen = {}
    handles = []

    def task(x):
        # The second join finds the thread's join handle already taken: it must fail all the
        # same, never return as if the worker had ended.
        for name, call in [("pause", lambda: handles[0].pause_workflow("i")),
                           ("join", lambda: handles[0].join()),
                           ("join again", lambda: handles[0].join())]:
            try:
                call()
                seen[name] = "returned"
            except RuntimeError as error:
                seen[name] = str(error)
        return x

    workflow = with_start(("then", "t"))
    assert durable.run(workflow, "i", 1, {}).status == "waiting"
    handles.append(running(store, [(workflow, {"t": task})]))
    assert settled(kt, store, "i") == ("Completed", 1)
    assert seen["pause"].startswith("PyWorkerHandle.pause_workflow() cannot be called from inside")
    assert seen["join"] == "failed to join thread: Resource deadlock avoided"
    assert seen["join again"] == seen["join"]
    assert handles[0].join() is None  # the thread's join handle went with the failed join


# ---- interpreter exit ----------------------------------------------------------------------


EXIT_SCRIPT = textwrap.dedent(
    """
    import threading, time
    import _korvel as korvel
    store = korvel.PyInMemoryBackend()
    builder = korvel.PyFlowBuilder("w")
    builder.delay("start", 0)
    builder.then("slow")
    builder.then("never")
    workflow = builder.build()
    korvel.PyDurableEngine(store).run(workflow, "i", 1, {})
    started = threading.Event()
    def slow(x):
        started.set()
        time.sleep(0.2)
        print("slow done", flush=True)
        return x
    idle = korvel.PyWorker("idle", store, poll_interval_secs=0.01).start([])
    busy = korvel.PyWorker("busy", store, poll_interval_secs=0.01).start(
        [(workflow, {"slow": slow, "never": lambda x: x})])
    started.wait(20)
    print("exiting", flush=True)
    """
)


def test_interpreter_exit_while_workers_run():
    # Neither worker is shut down: the interpreter's exit stops them and waits for the task that
    # runs (which would otherwise be cut off, or end its thread inside the finalising
    # interpreter), and the process ends cleanly.
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], env=dict(os.environ),
                          capture_output=True, text=True, timeout=LIMIT)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\nslow done\n", "")


# ---- a server that does not answer ---------------------------------------------------------


# A worker in a process of its own that polls until the test writes a line, and then exits
# without shutting it down.
EXIT_WHILE_POLLING = textwrap.dedent(
    """
    import sys
    import _korvel as korvel
    builder = korvel.PyFlowBuilder("w")
    builder.then("a")
    korvel.PyWorker("w", korvel.PyPostgresBackend(sys.argv[1]), poll_interval_secs=0.005).start(
        [(builder.build(), {"a": abs})])
    print("ready", flush=True)
    sys.stdin.readline()
    print("exiting", flush=True)
    """
)


@contextlib.contextmanager
def polls_unanswered(database_url, how, pollers):
    """Leaves the polls of `pollers` workers waiting for the server for the block: for a
    connection to a server that was stopped, or for the lock on the snapshots table that another
    session holds."""
    if how == "server stopped":
        with server_down():
            time.sleep(0.5)  # every poll meanwhile waits for a connection
            yield
    else:
        with session_holding(database_url, "BEGIN; LOCK TABLE korvel_workflow_snapshots"):
            wait_until(lambda: sessions(database_url, "wait_event_type = 'Lock'") == pollers)
            yield


@pytest.mark.server_restart
@pytest.mark.parametrize("how", ["server stopped", "snapshots locked"])
def test_shutdown_and_exit_do_not_wait_for_a_poll_that_waits(database_url, monkeypatch, how):
    # The connect limit stays at its shipped 30 s: a poll left to run out would outlast the
    # bounds below by far (and a lock holds a poll for as long as it is held).
    monkeypatch.setenv("KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS", "30000")
    workflow = build(("then", "a"))
    handle = korvel.PyWorker("w1", korvel.PyPostgresBackend(database_url),
                             poll_interval_secs=FAST).start([(workflow, {"a": abs})])
    try:
        with Child(EXIT_WHILE_POLLING, database_url) as other:
            assert other.line() == "ready"
            with polls_unanswered(database_url, how, pollers=2):
                started = time.monotonic()
                handle.shutdown()
                joining = threading.Thread(target=handle.join)  # bounded, should it hang
                joining.start()
                joining.join(timeout=LIMIT)
                assert time.monotonic() - started < 1.0
                other.go_on()
                assert other.line() == "exiting"
                started = time.monotonic()
                assert other.wait(timeout=LIMIT) == 0
                assert time.monotonic() - started < 2.0
            assert other.errors() == ""
    finally:
        handle.shutdown()


# ---- several processes on one PostgreSQL database ------------------------------------------


SOAK_TASKS = ["a", "b", "c"]

WORKER_PROCESS = textwrap.dedent(
    """
    import sys
    import _korvel as korvel
    url, log_path, worker_id = sys.argv[1:4]
    builder = korvel.PyFlowBuilder("soak")
    builder.delay("start", 0)
    for task_id in %r:
        builder.then(task_id)
    log = open(log_path, "a", buffering=1)
    def task(task_id):
        def run(value):
            log.write("%%s %%s\\n" %% (value["id"], task_id))
            return {"id": value["id"], "n": value["n"] + 1}
        return run
    worker = korvel.PyWorker(worker_id, korvel.PyPostgresBackend(url), poll_interval_secs=0.002)
    handle = worker.start([(builder.build(), {t: task(t) for t in %r})])
    print("ready", flush=True)
    sys.stdin.read()  # until the test closes it
    handle.shutdown()
    handle.join()
    """
    % (SOAK_TASKS, SOAK_TASKS)
)


def test_two_processes_run_every_task_exactly_once(kt, database_url, tmp_path):
    instances = [f"i{n}" for n in range(200)]
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    workflow = with_start(*[("then", task_id) for task_id in SOAK_TASKS], name="soak")
    for instance in instances:
        assert durable.run(workflow, instance, {"id": instance, "n": 0}, {}).status == "waiting"

    logs = [tmp_path / f"worker-{n}.log" for n in range(2)]
    processes = [
        subprocess.Popen([sys.executable, "-c", WORKER_PROCESS, database_url, str(log), f"w{n}"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for n, log in enumerate(logs)
    ]

    def side_effects():
        lines = []
        for log in logs:
            if log.exists():
                lines += log.read_text().splitlines()
        return lines

    try:
        for process in processes:
            assert process.stdout.readline() == "ready\n"
        wait_for(lambda: len(side_effects()) >= len(instances) * len(SOAK_TASKS))
        for instance in instances:
            assert settled(kt, store, instance) == ("Completed", {"id": instance, "n": 3})
    finally:
        for process in processes:
            process.stdin.close()
        returns = [process.wait(timeout=LIMIT) for process in processes]
    assert returns == [0, 0]
    # Claims last 300 s, far longer than the run: no task ran twice.
    counted = collections.Counter(side_effects())
    assert counted == collections.Counter(
        f"{instance} {task_id}" for instance in instances for task_id in SOAK_TASKS)


def test_a_column_type_change_fails_no_more_than_the_next_call(kt, database_url, running):
    # An engine and a worker, each on a pool of its own, prepare their statements; then columns
    # that those statements return change type compatibly, from another session. The server
    # refuses the old plans ("cached plan must not change result type"): at most one call after
    # the change may fail (the first whose statements return a changed column), and the engine and
    # the worker serve on, that call too when it is made again. The claim's times become
    # timestamps without time zone, which the worker still reads back.
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    registry = {"a": lambda x: x + 1, "b": lambda x: [x]}
    gated = build(("then", "a"), ("wait_for_signal", "gate", "go"), ("then", "b"))
    handed = with_start(("then", "a"))
    # A failed execution leaves its claim to lapse before the task is tried again.
    running(store, [(handed, registry)], claim_ttl_secs=1)

    def served(instance):
        assert durable.run(handed, instance, 1, {}).status == "waiting"
        return settled(kt, store, instance) == ("Completed", 2)

    assert durable.run(chain("a"), "warm", 1, registry).status == "completed"
    for instance in ["paused", "cancelled", "signalled"]:
        assert durable.run(gated, instance, 1, registry).status == "awaiting_signal"
    durable.pause("paused")
    durable.cancel("cancelled")
    durable.send_signal("signalled", "go", 7)
    assert served("handed-before")

    # One table at a time: a transaction that held the first table's lock while it waited for the
    # second could deadlock with a poll that reads the two in the other order.
    psql(database_url, "ALTER TABLE korvel_workflow_signals ALTER COLUMN reason TYPE varchar")
    psql(database_url, "ALTER TABLE korvel_workflow_snapshots ALTER COLUMN status TYPE varchar")
    psql(database_url, "ALTER TABLE korvel_task_claims ALTER COLUMN expires_at TYPE timestamp,"
                       " ALTER COLUMN claimed_at TYPE timestamp")

    def outcome(call):
        """The status that `call` returns ("ok" for none), or its failure's text."""
        try:
            result = call()
        except (korvel.WorkflowError, korvel.BackendError) as error:
            return str(error)
        if result is None:
            return "ok"
        return result.error if result.status == "failed" else result.status

    calls = [
        (lambda: durable.run(chain("a"), "after", 1, registry), "completed"),
        (lambda: durable.run(chain("a"), "after-again", 1, registry), "completed"),
        (lambda: durable.pause("signalled", "audit"), "ok"),
        (lambda: durable.cancel("paused"), "ok"),
        (lambda: durable.resume(gated, "signalled", registry), "paused"),
        (lambda: durable.resume(gated, "paused", registry), "cancelled"),
    ]
    stale = "Backend error: error returned from database: cached plan must not change result type"
    outcomes, stale_calls = [], 0
    for call, _ in calls:
        answer = outcome(call)
        if answer == stale and stale_calls == 0:
            # The one call that may meet a plan that the change made stale; made again, it serves.
            stale_calls += 1
            answer = outcome(call)
        outcomes.append(answer)
    assert outcomes == [status for _, status in calls]
    assert served("handed-after")
    assert served("handed-after-again")


def test_runs_beside_busy_workers_answer_waiting_and_never_fail(kt, store, running):
    # The pattern of the README: runs with an empty registry hand each instance to the workers at
    # its first node (a zero delay). However fast the workers take an instance on, the run answers
    # "waiting" and nothing ends Failed for lack of a task in the run's registry.
    workflow = with_start(("then", "wa"), ("then", "wb"))
    tasks = {"wa": lambda x: x + 1, "wb": lambda x: x * 2}
    for w in range(4):
        running(store, [(workflow, tasks)], worker_id="w%d" % w, poll_interval_secs=0.001)
    threads, runs = 4, 25
    answers = []

    def drive(t):
        engine = korvel.PyDurableEngine(store)
        for r in range(runs):
            answers.append(engine.run(workflow, "%d-%d" % (t, r), r, {}).status)

    on_threads(threads, drive)
    assert answers == ["waiting"] * (threads * runs)
    for t in range(threads):
        for r in range(runs):
            assert settled(kt, store, "%d-%d" % (t, r))[0] == "Completed"
