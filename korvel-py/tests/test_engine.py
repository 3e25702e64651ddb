"""In-process runs: chains, forks, retries, delays, signal waits, coroutines, the interpreter lock."""

import asyncio
import sys
import threading
import time

import pytest

import _korvel as korvel
from conftest import chain

M = korvel.PyTaskMetadata
P = korvel.PyRetryPolicy


def build(*steps):
    builder = korvel.PyFlowBuilder("w")
    for method, *args in steps:
        getattr(builder, method)(*args)
    return builder.build()


class Flaky:
    """A task that fails a given number of times, then returns its input plus one."""

    def __init__(self, failures):
        self.failures = failures
        self.calls = []

    def __call__(self, value):
        self.calls.append(value)
        if len(self.calls) <= self.failures:
            raise ValueError("attempt %d failed" % len(self.calls))
        return value + 1


def test_repr_and_constructor():
    assert repr(korvel.PyWorkflowEngine()) == "WorkflowEngine()"
    with pytest.raises(TypeError, match=r"PyWorkflowEngine\(\) takes 0 positional arguments"):
        korvel.PyWorkflowEngine(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        korvel.PyWorkflowEngine(x=1)


def test_chain_passes_outputs_along(engine):
    registry = {"a": lambda x: x + 1, "b": lambda x: x * 2}
    assert engine.run(chain("a", "b"), 1, registry) == 4
    assert engine.run(workflow=chain("a", "b"), input=5, task_registry=registry) == 12


def test_missing_task(engine):
    calls = []
    with pytest.raises(korvel.TaskError) as info:
        engine.run(chain("a", "b"), 1, {"a": lambda x: calls.append(x) or x})
    assert str(info.value) == "KeyError: \"Task 'b' not found\""
    assert calls == [1]


def test_failing_task_text_carries_the_traceback(engine):
    task = Flaky(failures=10)
    with pytest.raises(korvel.TaskError) as info:
        engine.run(chain("a"), 1, {"a": task})
    head, _, traceback = str(info.value).partition("\n\n")
    assert head == "ValueError: attempt 1 failed"
    assert traceback.startswith("Traceback (most recent call last):\n")
    assert "__call__" in traceback
    assert task.calls == [1]  # no retry policy: no retry
    assert isinstance(info.value, korvel.WorkflowError)


@pytest.mark.parametrize(
    "failures, max_retries, outcome",
    [
        (0, 2, 2),
        (2, 2, 2),
        (3, 2, "ValueError: attempt 3 failed"),
        (1, 0, "ValueError: attempt 1 failed"),
    ],
)
def test_retries(engine, failures, max_retries, outcome):
    task = Flaky(failures)
    workflow = build(("then", "a", M(retries=P(max_retries, 0.001, 2.0))))
    if isinstance(outcome, str):
        with pytest.raises(korvel.TaskError) as info:
            engine.run(workflow, 1, {"a": task})
        assert str(info.value).startswith(outcome + "\n\nTraceback")
    else:
        assert engine.run(workflow, 1, {"a": task}) == outcome
    assert task.calls == [1] * min(failures + 1, max_retries + 1)


@pytest.mark.parametrize("multiplier", [-1.0, 0.0, 1e30])
def test_retry_waits_always_end(engine, multiplier):
    task = Flaky(failures=2)
    workflow = build(("then", "a", M(retries=P(2, 0.0, multiplier))))
    assert engine.run(workflow, 1, {"a": task}) == 2


def test_missing_task_is_retried_like_any_failure(engine):
    registry = {}

    def later(value):
        return value * 10

    workflow = build(("then", "a", M(retries=P(3, 0.001, 1.0))), ("then", "b"))

    def a(value):
        registry["b"] = later  # the registry is read afresh for every task
        return value

    registry["a"] = a
    assert engine.run(workflow, 3, registry) == 30


def test_task_timeouts_are_not_applied(engine):
    workflow = build(("then", "a", M(timeout_secs=0)))
    assert engine.run(workflow, 1, {"a": lambda x: x + 1}) == 2


def test_signal_wait_is_refused_after_earlier_tasks_ran(engine):
    calls = []
    workflow = build(("then", "a"), ("wait_for_signal", "s1", "go"), ("then", "b"))
    with pytest.raises(korvel.TaskError) as info:
        engine.run(workflow, 1, {"a": calls.append, "b": calls.append})
    assert str(info.value) == (
        "Cannot resume workflow: AwaitSignal 's1' not supported in sync executor"
    )
    assert calls == [1]


def test_fork_and_join(engine):
    order = []

    def branch(name):
        def task(value):
            order.append((name, value))
            return {"from": name, "in": value}

        return task

    workflow = build(
        ("then", "start"),
        ("add_fork", [[("x", None), ("x2", None)], [("y", None)]], "j"),
        ("then", "after"),
    )
    registry = {
        "start": lambda v: v + 1,
        "x": branch("x"),
        "x2": lambda v: [v["from"], "x2"],
        "y": branch("y"),
        "j": lambda joined: order.append(("j", list(joined))) or joined,
        "after": lambda joined: joined,
    }
    result = engine.run(workflow, 1, registry)
    assert result == {"x": ["x", "x2"], "y": {"from": "y", "in": 2}}
    assert list(result) == ["x", "y"]
    assert order == [("x", 2), ("y", 2), ("j", ["x", "y"])]


def test_failing_branch_stops_the_fork(engine):
    calls = []
    workflow = build(("add_fork", [[("x", None)], [("y", None)]], "j"))
    with pytest.raises(korvel.TaskError, match="^ZeroDivisionError"):
        engine.run(workflow, 0, {"x": lambda v: 1 / v, "y": calls.append, "j": calls.append})
    assert calls == []


@pytest.mark.parametrize("durable", [False, True], ids=["in process", "durable"])
@pytest.mark.parametrize(
    "value, received",
    [
        # Read as joined results whoever produced them: here a plain task, not a fork.
        ([["k", "1"], ["m", "[2]"]], {"k": 1, "m": [2]}),
        ([["k", [49]], ["m", []]], {"k": 1, "m": None}),
        # A second element that is no JSON text: no joined results, the value as it is.
        ([["a", "b"], ["c", "d"]], [["a", "b"], ["c", "d"]]),
        ([["k", "1"], ["m", "v"]], [["k", "1"], ["m", "v"]]),
        ([["k", [1, 2]]], [["k", [1, 2]]]),
    ],
)
def test_values_shaped_like_joined_results(engine, durable, value, received):
    inputs = []
    registry = {"a": lambda _: value, "b": lambda x: inputs.append(x) or x}
    if durable:
        status = korvel.PyDurableEngine(korvel.PyInMemoryBackend()).run(
            chain("a", "b"), "i", 0, registry)
        assert status.status == "completed", status.error
        output = status.output
    else:
        output = engine.run(chain("a", "b"), 0, registry)
    assert inputs == [received]
    assert output == received


def test_delays_pass_their_input_through(engine):
    workflow = build(("then", "a"), ("delay", "d", 0.001), ("then", "b"), ("delay", "end", 0))
    assert engine.run(workflow, 1, {"a": lambda x: x + 1, "b": lambda x: [x]}) == [2]


def test_input_and_output_codec_failures_pass_unchanged(engine):
    calls = []
    with pytest.raises(TypeError, match="not JSON serializable"):
        engine.run(chain("a"), {1, 2}, {"a": calls.append})
    assert calls == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing 3 required positional arguments: 'workflow', 'input', and 'task_registry'"),
        ((None, 1, {}), {}, "argument 'workflow': 'NoneType' object is not an instance of 'PyWorkflow'"),
        ((chain("a"), 1, [("a", len)]), {}, "argument 'task_registry': 'list' object is not an instance of 'dict'"),
        ((chain("a"), 1, {}), {"input": 2}, "got multiple values for argument 'input'"),
        ((chain("a"), 1, {}, 4), {}, "takes 3 positional arguments but 4 were given"),
        ((korvel.PyFlowBuilder("w"), 1, {}), {}, "argument 'workflow'"),
    ],
)
def test_run_argument_errors(engine, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        engine.run(*args, **kwargs)
    assert message in str(info.value)


def test_registry_subclass_and_nested_runs(engine):
    inner = chain("double")

    def outer(value):
        return engine.run(inner, value, {"double": lambda v: v * 2}) + 1

    class Registry(dict):
        pass

    assert engine.run(chain("outer"), 5, Registry(outer=outer)) == 11


def test_task_may_drop_the_last_reference_to_the_workflow(engine):
    holder = {"workflow": chain("a", "b")}
    registry = {"a": lambda v: holder.clear() or v, "b": lambda v: v + 1}
    assert engine.run(holder["workflow"], 1, registry) == 2


def test_coroutine_tasks(engine):
    async def add_one(value):
        await asyncio.sleep(0)
        return value + 1

    workflow = chain("a", "b")
    registry = {"a": add_one, "b": add_one}
    assert engine.run(workflow, 1, registry) == 3

    async def inside_running_loop():
        return engine.run(workflow, 10, registry)

    try:
        assert asyncio.run(inside_running_loop()) == 12
    finally:
        vars(sys.modules["__main__"]).pop("_run_coro_in_thread", None)


def test_long_chain_runs(engine):
    ids = ["t%d" % i for i in range(2000)]
    registry = dict.fromkeys(ids, lambda v: v + 1)
    assert engine.run(chain(*ids), 0, registry) == 2000


def _engine_seen_asleep(engine, delay_secs):
    """Runs a, a delay, b on another thread; True when this thread, sampling the other's stack,
    sees it inside run() itself (no task or codec frame on top) before b starts."""
    workflow = build(("then", "a"), ("delay", "d", delay_secs), ("then", "b"))
    entered = threading.Event()
    b_started = []
    result = []

    def b(value):
        b_started.append(True)
        return value + 1

    def runner():
        result.append(engine.run(workflow, 1, {"a": lambda v: entered.set() or v, "b": b}))

    thread = threading.Thread(target=runner)
    thread.start()
    entered.wait()
    seen = False
    while thread.is_alive():
        top = sys._current_frames().get(thread.ident)
        if b_started:
            break
        if top is not None and top.f_code is runner.__code__:
            seen = True
            break
        time.sleep(0.001)
    thread.join()
    assert result == [2]
    return seen


def test_sleeping_run_lets_other_threads_run(engine):
    # While the engine sleeps through a delay the interpreter lock is free, so this thread runs
    # while the other one is asleep inside run(). Were the lock kept, this thread could only run
    # while the other executes Python code (a task, the codec), never while it sleeps. Longer
    # delays are tried only when a busy machine did not schedule this thread in time.
    assert any(_engine_seen_asleep(engine, delay) for delay in (0.2, 0.5, 1.0, 2.0))
