"""Ctrl-C and program exits stop the call that runs a workflow, never the workflow.

A task that raises KeyboardInterrupt or SystemExit makes `run`/`resume` raise that very exception;
the stored instance stays at its last completed step, so a resume runs the task again. Every wait
that can last (sleeps, retry waits, connect retries, waits for other threads) answers SIGINT at
once, as Python's own waits do.
"""

import contextlib
import os
import signal
import socket
import subprocess
import textwrap
import threading
import time
import urllib.parse

import pytest

import _korvel as korvel
from conftest import (Child, build, role_with_connection_limit, session_holding, sessions,
                      wait_until)

M = korvel.PyTaskMetadata
P = korvel.PyRetryPolicy

# The waits below would last this long if SIGINT did not end them (a bound on a failing test).
LONG = 5.0
SIGNAL_AT = 0.3
# How long after the signal the wait must have ended: generous, a loaded machine is slow.
ANSWERED_WITHIN = 1.0


# ---- tasks that stop the program -----------------------------------------------------------


def stopping_task(raised, stops):
    """A task that raises `raised` on its first `stops` calls and then returns its input * 10."""
    calls = []

    def task(value):
        calls.append(value)
        if len(calls) <= stops:
            raise raised
        return value * 10

    return task, calls


STOPS = [pytest.param(KeyboardInterrupt, id="KeyboardInterrupt"),
         pytest.param(SystemExit, id="SystemExit")]

# `b` has retries: an exception that stops the program is never retried.
WORKFLOW = build(("then", "a"), ("then", "b", M(retries=P(max_retries=3, initial_delay_secs=0))),
                 ("then", "c"))


@pytest.mark.parametrize("stop", STOPS)
def test_in_process_run_raises_the_same_exception(engine, stop):
    raised = stop("stopped")
    b, calls = stopping_task(raised, stops=1)
    after = []
    registry = {"a": lambda x: x + 1, "b": b, "c": after.append}
    with pytest.raises(stop) as info:
        engine.run(WORKFLOW, 1, registry)
    assert info.value is raised
    assert calls == [2] and after == []


@pytest.mark.parametrize("stop", STOPS)
def test_durable_run_and_resume_raise_it_and_a_later_resume_runs_the_task_again(durable, stop):
    raised = stop("stopped")
    b, b_calls = stopping_task(raised, stops=2)
    a_calls = []
    registry = {"a": lambda x: a_calls.append(x) or x + 1, "b": b, "c": lambda x: x + 1}

    for call in (lambda: durable.run(WORKFLOW, "i", 1, registry),
                 lambda: durable.resume(WORKFLOW, "i", registry)):
        with pytest.raises(stop) as info:
            call()
        assert info.value is raised
    # Nothing was stored as the instance's end: the resume goes on after `a`, with `b`.
    status = durable.resume(WORKFLOW, "i", registry)
    assert (status.status, status.output) == ("completed", 21)
    assert a_calls == [1] and b_calls == [2, 2, 2]


# ---- waits that answer Ctrl-C --------------------------------------------------------------


@pytest.fixture
def sigint():
    """Sends SIGINT to this process SIGNAL_AT seconds after the call given to it starts; checks
    that the call raises KeyboardInterrupt within ANSWERED_WITHIN of the signal. Another process
    sends it, as a terminal would: a Python thread could not run while a call keeps the
    interpreter lock (connecting does)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def interrupt(call):
        started = time.monotonic()
        sender = subprocess.Popen(
            ["sh", "-c", "sleep %s; kill -INT %d" % (SIGNAL_AT, os.getpid())])
        try:
            with pytest.raises(KeyboardInterrupt):
                call()
        finally:
            sender.wait()
        elapsed = time.monotonic() - started
        assert SIGNAL_AT <= elapsed < SIGNAL_AT + ANSWERED_WITHIN

    yield interrupt
    signal.signal(signal.SIGINT, previous)


def failing_then(value):
    """A task that fails its first call and then returns its input plus one."""
    calls = []

    def task(x):
        calls.append(x)
        if len(calls) == 1:
            raise ValueError("transient")
        return x + value

    return task, calls


RETRY_LATER = M(retries=P(max_retries=1, initial_delay_secs=LONG))


@pytest.mark.parametrize("workflow, task", [
    pytest.param(build(("then", "a"), ("delay", "nap", LONG)), abs, id="delay"),
    pytest.param(build(("then", "a", RETRY_LATER)), failing_then(1)[0], id="retry wait"),
])
def test_in_process_sleeps(engine, sigint, workflow, task):
    sigint(lambda: engine.run(workflow, 1, {"a": task}))


def test_durable_retry_wait_leaves_the_instance_at_its_last_saved_step(durable, sigint):
    task, calls = failing_then(1)
    workflow = build(("then", "a", RETRY_LATER), ("then", "b"))
    registry = {"a": task, "b": lambda x: x * 10}
    sigint(lambda: durable.run(workflow, "i", 1, registry))
    status = durable.resume(workflow, "i", registry)
    assert (status.status, status.output) == ("completed", 20)
    assert calls == [1, 1]


def test_worker_handle_join_and_requests(sigint):
    store = korvel.PyInMemoryBackend()
    engine = korvel.PyDurableEngine(store)
    started = threading.Event()

    def slow(x):
        started.set()
        time.sleep(LONG)  # on the worker's thread, where no signal arrives
        return x

    workflow = build(("delay", "start", 0), ("then", "slow"))
    assert engine.run(workflow, "i", 1, {}).status == "waiting"
    handle = korvel.PyWorker("w1", store, poll_interval_secs=0.005).start([(workflow,
                                                                           {"slow": slow})])
    stop = threading.Timer(4 * LONG, handle.shutdown)  # ends the join should SIGINT not
    stop.start()
    try:
        assert started.wait(LONG)
        # The request waits for the worker's thread, busy in the task.
        sigint(lambda: handle.pause_workflow("i"))
        sigint(handle.join)
    finally:
        handle.shutdown()
        stop.cancel()
    # The interrupted join left the thread to a later one.
    assert handle.join() is None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_connect_retries_against_a_refusing_server(sigint, monkeypatch):
    # A refused connection is tried again until the acquire timeout; the tested build reads it
    # from the environment.
    monkeypatch.setenv("KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS", str(int(LONG * 1000)))
    url = "postgresql://postgres@127.0.0.1:%d/postgres" % free_port()
    sigint(lambda: korvel.PyPostgresBackend(url))


# ---- starting a worker ---------------------------------------------------------------------

# The key of the advisory lock that every migration run of a database takes.
MIGRATION_LOCK = "('x' || left(md5('korvel-migrations:' || current_database()), 16))::bit(64)::bigint"

# Starts a worker in a process of its own, which the test interrupts. The store object connects
# where PGPORT points when it is made; the worker connects again from the same URL when it
# starts, so pointing PGPORT elsewhere in between leaves the worker a port that refuses
# connections, or one that takes them and never answers. Prints "interrupted" when the start
# raises KeyboardInterrupt, then the worker and claim keeper threads still there shortly
# afterwards.
START_IN_A_CHILD = textwrap.dedent(
    """
    import os, socket, sys, time
    import _korvel as korvel
    url, port, unreachable = sys.argv[1:]
    os.environ["PGPORT"] = port
    store = korvel.PyPostgresBackend(url)
    if unreachable == "refused port":
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            os.environ["PGPORT"] = str(closed.getsockname()[1])
    elif unreachable == "silent port":
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        os.environ["PGPORT"] = str(silent.getsockname()[1])
    builder = korvel.PyFlowBuilder("w")
    builder.then("a")
    worker = korvel.PyWorker("w", store, poll_interval_secs=0.01)
    print("ready", flush=True)
    sys.stdin.readline()
    print("starting", flush=True)
    try:
        worker.start([(builder.build(), {"a": abs})])
        print("started", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)

    def worker_threads():
        names = []
        for thread in os.listdir("/proc/self/task"):
            try:
                with open("/proc/self/task/%s/comm" % thread) as comm:
                    names.append(comm.read().strip())
            except (FileNotFoundError, ProcessLookupError):
                pass  # it ended meanwhile: the open fails with ENOENT or ESRCH
        return [name for name in names
                if name.startswith("korvel-worker-") or name == "korvel-claims"]

    deadline = time.monotonic() + 2
    while worker_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    print(worker_threads(), flush=True)
    """
)


# "claim keeper refused": the worker connects as a role that may hold two sessions, the store
# object's and the worker's own, so the open of its claim keeper's session is refused, and asked
# for again, until the connect limit.
@pytest.mark.parametrize("unreachable", ["refused port", "silent port", "migration lock held",
                                         "claim keeper refused"])
def test_an_interrupted_worker_start_leaves_no_worker_running(database_url, unreachable):
    # The connect limit stays at its shipped 30 s: a start that waited for it would outlast the
    # bound below by far.
    env = dict(os.environ, KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS="30000")
    with contextlib.ExitStack() as held:
        if unreachable == "claim keeper refused":
            database_url = held.enter_context(role_with_connection_limit(database_url, 2))
        parts = urllib.parse.urlsplit(database_url)
        url = parts._replace(netloc="%s@%s" % (parts.username, parts.hostname)).geturl()
        child = held.enter_context(
            Child(START_IN_A_CHILD, url, str(parts.port), unreachable, env=env))
        assert child.line() == "ready"
        if unreachable == "migration lock held":
            held.enter_context(
                session_holding(database_url, "SELECT pg_advisory_lock(%s)" % MIGRATION_LOCK))
        child.go_on()
        assert child.line() == "starting"
        if unreachable == "migration lock held":
            wait_until(lambda: sessions(database_url, "wait_event = 'advisory'") == 1)
        else:
            time.sleep(SIGNAL_AT)
        child.process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        assert child.line(timeout=LONG) == "interrupted"
        assert time.monotonic() - sent < ANSWERED_WITHIN
        assert child.line() == "[]"
        assert child.wait() == 0
        assert child.errors() == ""


# ---- interpreter exit ----------------------------------------------------------------------

# A worker in a process of its own, whose store request, made from a daemon thread, still waits
# when the process exits: the exit waits for the worker's thread, which finishes the request
# first.
EXIT_WITH_A_REQUEST_WAITING = textwrap.dedent(
    """
    import sys, threading
    import _korvel as korvel
    handle = korvel.PyWorker("w", korvel.PyPostgresBackend(sys.argv[1]),
                             poll_interval_secs=0.01).start([])
    print("ready", flush=True)
    sys.stdin.readline()
    threading.Thread(target=handle.pause_workflow, args=("i",), daemon=True).start()
    sys.stdin.readline()
    print("exiting", flush=True)
    """
)


def test_interpreter_exit_that_waits_for_a_worker_answers_ctrl_c(database_url):
    with Child(EXIT_WITH_A_REQUEST_WAITING, database_url) as child:
        assert child.line() == "ready"
        # Every statement on the snapshots table waits, the request's (and the worker's poll's)
        # included, until the lock goes with the block.
        with session_holding(database_url, "BEGIN; LOCK TABLE korvel_workflow_snapshots"):
            child.go_on()
            wait_until(lambda: sessions(database_url, "wait_event_type = 'Lock'") == 2)
            child.go_on()
            assert child.line() == "exiting"
            time.sleep(SIGNAL_AT)  # the exit now waits for the worker's thread
            child.process.send_signal(signal.SIGINT)
            sent = time.monotonic()
            child.wait(timeout=LONG)
            assert time.monotonic() - sent < ANSWERED_WITHIN
        assert "KeyboardInterrupt" in child.errors()
