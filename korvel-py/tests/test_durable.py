"""Durable runs: parking, resuming, control requests, retries, threads.

Every test that takes the `store` fixture runs on both stores: the in-memory one and PostgreSQL on
a fresh database.
"""

import threading
import time

import pytest

import _korvel as korvel
from conftest import build, chain, on_threads

M = korvel.PyTaskMetadata
P = korvel.PyRetryPolicy

# Long enough never to pass during a test; short waits are slept past before resuming.
NEVER = 3600


class Recorder:
    """Task bodies that record their inputs by task id; each returns `fn(input)`."""

    def __init__(self, **fns):
        self.calls = []
        self.registry = {
            task_id: (lambda value, task_id=task_id, fn=fn: self._call(task_id, fn, value))
            for task_id, fn in fns.items()
        }

    def _call(self, task_id, fn, value):
        self.calls.append((task_id, value))
        return fn(value)


class Flaky:
    """Fails a given number of times, then returns its input plus one."""

    def __init__(self, failures):
        self.failures = failures
        self.calls = 0

    def __call__(self, value):
        self.calls += 1
        if self.calls <= self.failures:
            raise ValueError("attempt %d failed" % self.calls)
        return value + 1


# A workflow that parks at a signal wait before its last task.
GATED = build(("then", "a"), ("wait_for_signal", "gate", "go"), ("then", "b"))


def park_at_gate(durable, instance_id="i"):
    recorder = Recorder(a=lambda x: x + 1, b=lambda x: {"b": x})
    status = durable.run(GATED, instance_id, 1, recorder.registry)
    assert status.status == "awaiting_signal"
    return recorder


def fields(status):
    names = ["error", "reason", "cancelled_by", "paused_by", "output", "wake_at", "delay_id",
             "signal_id", "signal_name"]
    return {n: getattr(status, n) for n in names if getattr(status, n) is not None}


# ---- construction ------------------------------------------------------------------------


def test_reprs_and_store_class():
    assert repr(korvel.PyInMemoryBackend()) == "InMemoryBackend()"
    assert repr(korvel.PyDurableEngine(korvel.PyInMemoryBackend())) == "DurableEngine(...)"
    with pytest.raises(TypeError, match=r"PyInMemoryBackend\(\) takes 0 positional arguments"):
        korvel.PyInMemoryBackend(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'url'"):
        korvel.PyInMemoryBackend(url="x")


@pytest.mark.parametrize(
    "backend", [None, object(), "memory", korvel.PyInMemoryBackend, korvel.PyWorkflowEngine()]
)
def test_constructor_refuses_other_objects(backend):
    with pytest.raises(TypeError) as info:
        korvel.PyDurableEngine(backend)
    assert str(info.value) == "backend must be InMemoryBackend or PostgresBackend"


def test_engines_share_the_store_of_one_store_object(store, durable):
    park_at_gate(durable)
    other = korvel.PyDurableEngine(store)
    other.send_signal("i", "go", 5)
    assert other.resume(GATED, "i", {"b": lambda x: x * 2}).output == 10
    with pytest.raises(korvel.WorkflowError, match="^Snapshot not found: i$"):
        korvel.PyDurableEngine(korvel.PyInMemoryBackend()).resume(GATED, "i", {})


# ---- runs ----------------------------------------------------------------------------------


def test_completed_run_and_resume_of_a_completed_instance(durable):
    recorder = Recorder(a=lambda x: {"n": x["n"] + 1}, b=lambda x: [x["n"], "done"])
    status = durable.run(chain("a", "b"), "i", {"n": 1}, recorder.registry)
    assert status.status == "completed" and status.is_completed()
    assert fields(status) == {"output": [2, "done"]}
    assert recorder.calls == [("a", {"n": 1}), ("b", {"n": 2})]

    again = durable.resume(chain("a", "b"), "i", recorder.registry)
    assert (again.status, again.output) == ("completed", [2, "done"])
    assert len(recorder.calls) == 2  # nothing ran again

    none = durable.run(chain("a"), "j", 0, {"a": lambda x: None})
    assert none.status == "completed" and none.output is None


def test_fork_and_join(durable):
    workflow = build(("add_fork", [[("x", None)], [("y", None), ("z", None)]], "join"))
    registry = {"x": lambda v: v + 1, "y": lambda v: v * 10, "z": str, "join": lambda r: r}
    status = durable.run(workflow, "i", 2, registry)
    assert (status.status, status.output) == ("completed", {"x": 3, "y": "20"})


def test_delay_parks_and_resume_continues_after_it(durable):
    recorder = Recorder(a=lambda x: x + 1, c=lambda x: x * 3)
    workflow = build(("then", "a"), ("delay", "pause_d", 0.05), ("then", "c"))
    status = durable.run(workflow, "i", 1, recorder.registry)
    assert status.status == "waiting" and status.is_waiting()
    assert status.delay_id == "pause_d" and status.wake_at.endswith("+00:00")
    assert status.output is None

    time.sleep(0.1)
    done = durable.resume(workflow, "i", recorder.registry)
    assert (done.status, done.output) == ("completed", 6)
    assert recorder.calls == [("a", 1), ("c", 2)]  # `a` was replayed from the store


def test_delay_not_yet_due_and_rerun_replaces_the_instance(durable):
    recorder = Recorder(a=lambda x: x)
    workflow = build(("delay", "d", NEVER), ("then", "a"))
    first = durable.run(workflow, "i", 1, recorder.registry)
    again = durable.resume(workflow, "i", recorder.registry)
    assert (again.status, again.delay_id, again.wake_at) == ("waiting", "d", first.wake_at)
    # A second run starts the instance afresh: a new wake time, a new input.
    time.sleep(0.01)
    rerun = durable.run(workflow, "i", 2, recorder.registry)
    assert rerun.status == "waiting" and rerun.wake_at != first.wake_at
    assert recorder.calls == []


@pytest.mark.parametrize("last", ["delay", "signal"])
def test_a_settled_last_wait_answers_the_output_it_stored(durable, last):
    # The resume that settles the last node completes the instance there: its answer carries the
    # output it stored (the delay's input, the signal's payload), as every later answer does.
    if last == "delay":
        workflow, stored, parked = build(("then", "a"), ("delay", "d", 0)), 42, "waiting"
    else:
        workflow, stored, parked = (build(("then", "a"), ("wait_for_signal", "s", "go")),
                                    {"ok": 1}, "awaiting_signal")
    assert durable.run(workflow, "i", 1, {"a": lambda x: 42}).status == parked
    if last == "signal":
        durable.send_signal("i", "go", stored)
    for call in ("settling resume", "later resume"):
        status = durable.resume(workflow, "i", {})
        assert (status.status, status.output) == ("completed", stored), call


# ---- signals -------------------------------------------------------------------------------


def test_signal_sent_after_the_wait(durable):
    recorder = park_at_gate(durable)
    waiting = durable.resume(GATED, "i", recorder.registry)
    assert waiting.is_awaiting_signal()
    assert fields(waiting) == {"signal_id": "gate", "signal_name": "go"}

    assert durable.send_signal("i", "other", 0) is None  # another name: not for this wait
    assert durable.send_signal(instance_id="i", signal_name="go", payload={"ok": True}) is None
    done = durable.resume(GATED, "i", recorder.registry)
    assert (done.status, done.output) == ("completed", {"b": {"ok": True}})
    assert recorder.calls == [("a", 1), ("b", {"ok": True})]


def test_signal_sent_before_the_wait_is_consumed_in_order(durable):
    workflow = build(("wait_for_signal", "s1", "go"), ("wait_for_signal", "s2", "go"),
                     ("then", "b"))
    # Both stores buffer events for instances they do not hold yet.
    durable.send_signal("i", "go", "first")
    durable.send_signal("i", "go", "second")
    recorder = Recorder(b=lambda x: x)
    status = durable.run(workflow, "i", None, recorder.registry)
    assert (status.status, status.output) == ("completed", "second")


def test_signal_timeout_gives_the_next_task_none(durable):
    recorder = Recorder(after=lambda x: ["after", x])
    workflow = build(("wait_for_signal", "s", "go", 0.05), ("then", "after"))
    status = durable.run(workflow, "i", 1, recorder.registry)
    assert status.status == "awaiting_signal" and status.wake_at.endswith("+00:00")
    time.sleep(0.1)
    done = durable.resume(workflow, "i", recorder.registry)
    assert (done.status, done.output) == ("completed", ["after", None])


# ---- control requests ----------------------------------------------------------------------


def test_pause_resume_unpause_resume(durable):
    recorder = park_at_gate(durable)
    assert durable.pause("i") is None
    assert durable.pause("i") is None  # a newer request replaces the older one
    paused = durable.resume(GATED, "i", recorder.registry)
    assert paused.is_paused() and fields(paused) == {}  # no reason, no requester

    durable.send_signal("i", "go", 7)
    still = durable.resume(GATED, "i", recorder.registry)
    assert still.status == "paused"
    assert durable.pause("i", "again", "ops") is None  # already paused: accepted
    assert recorder.calls == [("a", 1)]

    assert durable.unpause("i") is None
    # In progress, and the pause asked for while paused went with the unpause: nothing to take
    # back.
    with pytest.raises(korvel.BackendError) as info:
        durable.unpause("i")
    assert str(info.value) == (
        'Cannot pause workflow in state: Workflow is not paused (current state: "InProgress")'
    )
    done = durable.resume(GATED, "i", recorder.registry)
    assert (done.status, done.output) == ("completed", {"b": 7})
    assert recorder.calls == [("a", 1), ("b", 7)]


# Each order of calls on an instance parked at the gate, then the signal and a resume. An unpause
# withdraws every pause request made before it, landed or not, so the later word holds on both
# stores; a cancel request stays and applies at the next check. "land" is a resume that applies a
# pending pause; "unpause: refused" is an unpause of an instance neither paused nor with a pause
# pending.
@pytest.mark.parametrize("calls, final", [
    (["pause", "unpause"], "completed"),
    (["pause", "pause", "unpause"], "completed"),
    (["pause", "land", "pause", "unpause"], "completed"),
    (["pause", "land", "unpause", "pause"], "paused"),
    (["pause", "land", "unpause", "unpause: refused"], "completed"),
    (["pause", "cancel", "unpause"], "cancelled"),
    (["pause", "land", "cancel", "unpause"], "cancelled"),
    (["unpause: refused"], "completed"),
])
def test_the_later_of_pause_and_unpause_holds(durable, calls, final):
    recorder = park_at_gate(durable)
    for call in calls:
        if call == "land":
            assert durable.resume(GATED, "i", recorder.registry).status == "paused"
        elif call == "unpause: refused":
            with pytest.raises(korvel.BackendError) as info:
                durable.unpause("i")
            assert str(info.value) == ('Cannot pause workflow in state: Workflow is not paused '
                                       '(current state: "InProgress")')
        else:
            assert getattr(durable, call)("i") is None
    durable.send_signal("i", "go", 7)
    assert durable.resume(GATED, "i", recorder.registry).status == final
    assert len(recorder.calls) == (2 if final == "completed" else 1)


def test_pause_with_reason_is_applied_at_the_next_check(durable):
    recorder = park_at_gate(durable)
    durable.pause(instance_id="i", reason="audit", paused_by="ops")
    status = durable.resume(GATED, "i", recorder.registry)
    assert fields(status) == {"reason": "audit", "paused_by": "ops"}


def test_cancel_is_final(durable):
    recorder = park_at_gate(durable)
    assert durable.cancel("i", "no longer needed", "ops") is None
    status = durable.resume(GATED, "i", recorder.registry)
    assert status.is_cancelled()
    assert fields(status) == {"reason": "no longer needed", "cancelled_by": "ops"}
    assert durable.resume(GATED, "i", recorder.registry).status == "cancelled"
    assert recorder.calls == [("a", 1)]

    refusals = [
        (lambda: durable.pause("i"), "Cannot pause workflow in state: Cancelled"),
        (lambda: durable.unpause("i"),
         'Cannot pause workflow in state: Workflow is not paused (current state: "Cancelled")'),
    ]
    for call, message in refusals:
        with pytest.raises(korvel.BackendError) as info:
            call()
        assert str(info.value) == message
    assert durable.cancel("i") is None  # cancelling a cancelled instance is accepted


@pytest.mark.parametrize("first", ["task", "fork"])
def test_a_run_applies_requests_left_pending_before_its_first_node(durable, first):
    # The run replaces the instance stored under its id, whose pending requests stay: the check
    # before the first node applies them, a cancel first, and nothing runs.
    park_at_gate(durable)
    durable.pause("i", "hold", "ops")
    durable.cancel("i", "stop", "ops")
    if first == "fork":
        workflow = build(("add_fork", [[("a", None)], [("b", None)]], "b"))
    else:
        workflow = GATED
    recorder = Recorder(a=lambda x: x + 1, b=lambda x: x)
    cancelled = durable.run(workflow, "i", 1, recorder.registry)
    assert (cancelled.status, fields(cancelled)) == (
        "cancelled", {"reason": "stop", "cancelled_by": "ops"})
    paused = durable.run(workflow, "i", 1, recorder.registry)
    assert (paused.status, fields(paused)) == ("paused", {"reason": "hold", "paused_by": "ops"})
    assert recorder.calls == []


def test_requests_refused_by_state_or_missing_instance(durable):
    durable.run(chain("a"), "done", 1, {"a": abs})
    cases = [
        (lambda: durable.cancel("done"), "Cannot cancel workflow in state: Completed"),
        (lambda: durable.pause("done"), "Cannot pause workflow in state: Completed"),
        (lambda: durable.pause("x"), "Snapshot not found: x"),
        (lambda: durable.cancel("x"), "Snapshot not found: x"),
        (lambda: durable.unpause("x"), "Snapshot not found: x"),
    ]
    for call, message in cases:
        with pytest.raises(korvel.BackendError) as info:
            call()
        assert str(info.value) == message
        assert isinstance(info.value, korvel.WorkflowError)


# ---- failures ------------------------------------------------------------------------------


def test_failed_task_is_a_status_and_stays_stored(durable):
    def bad(_):
        raise ValueError("bad amount")

    status = durable.run(chain("a", "b"), "i", 1, {"a": bad})
    assert status.is_failed() and fields(status) == {"error": "ValueError: bad amount"}
    again = durable.resume(chain("a", "b"), "i", {"a": abs})
    assert (again.status, again.error) == ("failed", "ValueError: bad amount")

    missing = durable.run(chain("a", "b"), "j", 1, {"a": abs})
    assert missing.error == "KeyError: \"Task 'b' not found\""


@pytest.mark.parametrize(
    "failures, max_retries, expected",
    [
        (2, 2, ("completed", None, 3)),
        (2, 1, ("failed", "ValueError: attempt 2 failed", 2)),
        (1, 0, ("failed", "ValueError: attempt 1 failed", 1)),
    ],
)
def test_retries(durable, failures, max_retries, expected):
    flaky = Flaky(failures)
    retry = M(retries=P(max_retries=max_retries, initial_delay_secs=0.0))
    workflow = build(("then", "a", retry))
    status = durable.run(workflow, "i", 1, {"a": flaky})
    assert (status.status, status.error, flaky.calls) == expected
    if status.is_completed():
        assert status.output == 2


def test_resume_errors(durable):
    durable.run(chain("a"), "i", 1, {"a": abs})
    other = chain("a", "b")
    with pytest.raises(korvel.WorkflowError) as info:
        durable.resume(other, "i", {})
    assert str(info.value) == (
        "Workflow definition mismatch: expected hash '%s', found '%s'"
        % (other.definition_hash, chain("a").definition_hash)
    )
    with pytest.raises(korvel.WorkflowError) as info:
        durable.resume(chain("a"), "unknown", {})
    assert str(info.value) == "Snapshot not found: unknown"


def test_json_errors_pass_unchanged_and_store_nothing(durable):
    with pytest.raises(TypeError, match="not JSON serializable"):
        durable.run(GATED, "i", {1, 2}, {})
    with pytest.raises(korvel.WorkflowError, match="Snapshot not found: i"):
        durable.resume(GATED, "i", {})

    recorder = park_at_gate(durable)
    with pytest.raises(TypeError, match="not JSON serializable"):
        durable.send_signal("i", "go", {1})
    assert durable.resume(GATED, "i", recorder.registry).status == "awaiting_signal"


# ---- threads -------------------------------------------------------------------------------


def test_blocking_calls_from_inside_a_task_are_refused(store, durable):
    other_engine = korvel.PyDurableEngine(store)
    attempts = {
        "run": lambda e: e.run(chain("a"), "nested", 1, {"a": abs}),
        "resume": lambda e: e.resume(GATED, "i", {}),
        "pause": lambda e: e.pause("i"),
        "cancel": lambda e: e.cancel("i"),
        "unpause": lambda e: e.unpause("i"),
        "send_signal": lambda e: e.send_signal("probe", "go", 1),
    }
    refused = []

    def probe(value):
        for engine in (durable, other_engine):
            for name, attempt in attempts.items():
                with pytest.raises(RuntimeError) as info:
                    attempt(engine)
                assert type(info.value) is RuntimeError, name
                assert "already driving a runtime" in str(info.value)
                refused.append(name)
        return value

    status = durable.run(build(("then", "probe")), "i", 1, {"probe": probe})
    assert (status.status, status.output) == ("completed", 1)
    assert len(refused) == 12
    # Nothing reached the store: no pause or cancel applied, no instance, no buffered event.
    with pytest.raises(korvel.WorkflowError, match="Snapshot not found: nested"):
        durable.resume(chain("a"), "nested", {})
    assert durable.run(GATED, "probe", 1, {"a": abs}).status == "awaiting_signal"


def test_coroutine_task_on_a_helper_thread_is_refused_too(durable):
    # Started from inside a running event loop, a coroutine task runs on a helper thread while the
    # engine's thread waits for it; a blocking call from there must be refused, not wait forever.
    import asyncio

    outcome = []

    async def probe(value):
        try:
            durable.pause("i")
        except RuntimeError as exc:
            outcome.append(str(exc))
        return value

    async def main():
        return durable.run(build(("then", "probe")), "i", 1, {"probe": probe})

    status = asyncio.run(main())
    assert status.status == "completed"
    assert len(outcome) == 1 and "already driving a runtime" in outcome[0]


def test_pause_from_another_thread_gets_through_while_a_run_sleeps_in_a_retry_wait(durable):
    failed_once = threading.Event()
    pause_accepted = threading.Event()
    seen_on_retry = []

    def a(value):
        if not failed_once.is_set():
            failed_once.set()
            raise ValueError("transient")
        # The retry attempt: the pause from the other thread must already be stored.
        seen_on_retry.append(pause_accepted.is_set())
        return value + 1

    workflow = build(("then", "a", M(retries=P(max_retries=1, initial_delay_secs=1.0))),
                     ("then", "b"))
    registry = {"a": a, "b": lambda x: x * 10}
    result = {}
    runner = threading.Thread(
        target=lambda: result.setdefault("status", durable.run(workflow, "i", 1, registry))
    )
    runner.start()
    try:
        assert failed_once.wait(10)
        durable.pause("i", "maintenance", "ops")  # served at once, the runner holding the runtime
        pause_accepted.set()
        assert runner.is_alive()
    finally:
        runner.join(30)
    status = result["status"]
    assert seen_on_retry == [True]
    assert fields(status) == {"reason": "maintenance", "paused_by": "ops"}

    durable.unpause("i")
    done = durable.resume(workflow, "i", registry)
    assert (done.status, done.output) == ("completed", 20)


def test_pause_from_another_thread_gets_through_while_a_task_runs(durable):
    # The request reaches the store while the first task runs (not after the whole walk, where it
    # would find the instance completed) and is applied by the check right after that task.
    a_running, go = threading.Event(), threading.Event()

    def a(value):
        a_running.set()
        assert go.wait(10)
        return value + 1

    recorder = Recorder(a=a, b=lambda x: x * 10, c=lambda x: x + 5)
    outcome = {}
    runner = threading.Thread(
        target=lambda: outcome.setdefault("status", durable.run(
            chain("a", "b", "c"), "i", 1, recorder.registry)))

    def request_pause():
        try:
            outcome["pause"] = durable.pause("i", "maintenance")
        except korvel.BackendError as exc:
            outcome["pause"] = exc

    requester = threading.Thread(target=request_pause)
    runner.start()
    try:
        assert a_running.wait(10)
        requester.start()
        requester.join(30)
        assert outcome["pause"] is None  # accepted while a was still running
    finally:
        go.set()
        requester.join(30)
        runner.join(30)
    status = outcome["status"]
    assert (status.status, status.reason) == ("paused", "maintenance")
    assert [task for task, _ in recorder.calls] == ["a"]


def test_a_task_may_wait_for_a_thread_that_uses_the_same_engine(durable):
    # The helper thread is not inside the run, so its request is served at once instead of waiting
    # for the runtime that the task's own thread holds (which would never be released).
    def a(value):
        helper = threading.Thread(target=lambda: durable.send_signal("other", "go", value))
        helper.start()
        helper.join(30)
        assert not helper.is_alive()
        return value + 1

    assert durable.run(chain("a"), "i", 1, {"a": a}).status == "completed"
    # The buffered event is there: the signal wait takes it and passes its payload on.
    done = durable.run(GATED, "other", 5, {"a": abs, "b": lambda x: x})
    assert (done.status, done.output) == ("completed", 1)


def test_engines_on_several_threads_share_one_store(store):
    # Each thread drives its own engine on one store. Every run waits once, in a retry, so each
    # thread gives the interpreter lock up mid-run and takes it back; all runs end as they would
    # alone, and each instance is stored under its own id.
    workflow = build(("then", "a"),
                     ("then", "flaky", M(retries=P(max_retries=1, initial_delay_secs=0.001))),
                     ("then", "b"))
    threads, runs = 4, 25
    outcomes = {}

    def drive(t):
        engine = korvel.PyDurableEngine(store)
        for r in range(runs):
            registry = {"a": lambda x: x * 2, "flaky": Flaky(1), "b": lambda x: [t, x]}
            status = engine.run(workflow, "%d-%d" % (t, r), r, registry)
            outcomes["%d-%d" % (t, r)] = (status.status, status.output)

    on_threads(threads, drive)
    assert outcomes == {"%d-%d" % (t, r): ("completed", [t, r * 2 + 1])
                        for t in range(threads) for r in range(runs)}
    reader = korvel.PyDurableEngine(store)
    assert reader.resume(workflow, "3-24", {}).status == "completed"


def test_a_newer_run_of_an_id_answers_from_its_own_input(store):
    # An older run is still in its first task when a newer run of the same id starts; its save
    # after that task would find the newer start standing exactly where it left its own (the first
    # task, no results). It must not land there: the newer run answers from its own input, and
    # that is what is stored. The older call goes on from what is stored.
    workflow = chain("t1", "t2")
    newer_started = threading.Event()

    def t1(value):
        if value == "old":
            newer_started.wait(NEVER)
            time.sleep(0.05)  # the newer run's first save has been made by now
            return "t1(old)"
        time.sleep(0.2)
        return "t1(%s)" % value

    registry = {"t1": t1, "t2": lambda value: "t2(%s)" % value}
    answers = {}

    def run(value):
        answers[value] = korvel.PyDurableEngine(store).run(workflow, "i", value, registry)

    older = threading.Thread(target=run, args=("old",))
    older.start()
    time.sleep(0.05)
    newer = threading.Thread(target=run, args=("new",))
    newer.start()
    newer_started.set()
    older.join(60)
    newer.join(60)
    assert (answers["new"].status, answers["new"].output) == ("completed", "t2(t1(new))")
    assert answers["old"].status == "completed"
    reader = korvel.PyDurableEngine(store)
    assert reader.resume(workflow, "i", {}).output == "t2(t1(new))"


def test_resumes_that_meet_in_a_fork_run_its_task_once_each(store):
    # Two resumes enter one fork. The slower one's save of x's result is refused, since the other
    # stored x first: that is no failure of x, whose attempt succeeded. The slower walk goes on
    # from what the other stored instead of running x again under its retry policy.
    workflow = build(("delay", "start", 0),
                     ("add_fork", [[("x", M(retries=P(2, 0.0, 1.0)))], [("y", None)]], "join"))
    inside, other_done = threading.Event(), threading.Event()
    runs = []

    def x(value):
        runs.append(threading.current_thread().name)
        if len(runs) == 1:
            inside.set()
            assert other_done.wait(60)
        return value + 1

    registry = {"x": x, "y": lambda value: value * 10, "join": lambda value: value}
    assert korvel.PyDurableEngine(store).run(workflow, "i", 1, {}).status == "waiting"
    answers = {}

    def resume():
        name = threading.current_thread().name
        answers[name] = korvel.PyDurableEngine(store).resume(workflow, "i", registry)

    slower = threading.Thread(target=resume, name="slower")
    slower.start()
    try:
        assert inside.wait(60)
        faster = threading.Thread(target=resume, name="faster")
        faster.start()
        faster.join(60)
    finally:
        other_done.set()
        slower.join(60)
    assert sorted(runs) == ["faster", "slower"], \
        "a refused save of a branch task's result was retried as a failure of the task: %r" % runs
    stored = korvel.PyDurableEngine(store).resume(workflow, "i", {})
    assert stored.status == "completed"
    for name in ("faster", "slower"):
        assert (answers[name].status, answers[name].output) == ("completed", stored.output), name


def test_every_completed_answer_carries_its_output(store):
    # Threads run one id again and again while another resumes it. A call that finds the instance
    # completed answers the output of the completed instance it read: a read of its own for the
    # output could find a newer run of the id in progress, and answer "completed" with none.
    workflow = chain("a", "b")
    registry = {"a": lambda x: x + 1, "b": lambda x: [x]}
    korvel.PyDurableEngine(store).run(workflow, "i", 0, registry)
    empty = []

    def drive(t):
        engine = korvel.PyDurableEngine(store)
        for k in range(40):
            if t == 0:
                status = engine.resume(workflow, "i", registry)
            else:
                status = engine.run(workflow, "i", k, registry)
            if status.status == "completed" and status.output is None:
                empty.append((t, k))

    on_threads(5, drive)
    assert empty == [], "answered 'completed' without the output (thread, round): %r" % empty


def test_a_registry_that_lacks_the_task_leaves_the_instance_at_it(store, kt):
    # The caller's registry lacks the task the walk reaches: the call answers failed with the
    # lookup's text, as after a store failure, and stores nothing for it; the instance waits at
    # the task for a call that has it. A task that raises KeyError itself fails as any task.
    workflow = chain("work", "after")
    registry = {"work": lambda x: x + 1, "after": lambda x: x * 2}
    durable = korvel.PyDurableEngine(store)
    for call in (lambda: durable.run(workflow, "i", 1, {}),
                 lambda: durable.resume(workflow, "i", {"after": registry["after"]})):
        status = call()
        assert status.status == "failed"
        assert "KeyError" in status.error and "Task 'work' not found" in status.error
        assert kt.stored_state(store, "i") == ("InProgress", "work"), \
            "a task missing from the registry ended the instance"
    done = durable.resume(workflow, "i", registry)
    assert (done.status, done.output) == ("completed", 4)

    def raises(x):
        raise KeyError("mine")

    ended = durable.run(workflow, "j", 1, {"work": raises})
    assert ended.status == "failed"
    assert kt.stored_state(store, "j")[0] == "Failed"


def test_a_task_missing_from_the_registry_uses_none_of_its_retries(store, kt):
    # Nothing ran, so no attempt is recorded and the policy never retries the lookup: a later call
    # that has the task gets every retry the policy gives.
    workflow = build(("then", "work", M(retries=P(max_retries=2, initial_delay_secs=0.0))))
    durable = korvel.PyDurableEngine(store)
    status = durable.run(workflow, "i", 1, {})
    assert status.status == "failed" and "Task 'work' not found" in status.error
    assert kt.stored_state(store, "i") == ("InProgress", "work")
    flaky = Flaky(2)
    done = durable.resume(workflow, "i", {"work": flaky})
    assert (done.status, done.output, flaky.calls) == ("completed", 2, 3), \
        "the missing task's lookups were taken for failed attempts: %r" % (done.error,)
