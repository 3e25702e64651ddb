"""Calling Python tasks: lookup, decoding, coroutines, failure texts, the durable executor."""

import asyncio
import sys
import threading

import pytest

import _korvel as korvel


def test_plain_task_output(kt):
    assert kt.execute_task("t", b"null", {"t": lambda _: {"n": 1}}) == b'{"n": 1}'


def test_missing_task_is_reported_before_the_input_is_read(kt):
    with pytest.raises(KeyError) as info:
        kt.execute_task("x", b"\xff not json", {})
    assert info.value.args == ("Task 'x' not found",)


def test_registry_subclass_is_not_asked_for_missing_keys(kt):
    asked = []

    class Defaulting(dict):
        def __missing__(self, key):
            asked.append(key)
            return lambda value: value

        def __getitem__(self, key):
            asked.append(key)
            return super().__getitem__(key)

    with pytest.raises(KeyError, match="Task 'x' not found"):
        kt.execute_task("x", b"1", Defaulting())
    assert kt.execute_task("y", b"2", Defaulting(y=lambda v: v + 1)) == b"3"
    assert asked == []


def test_empty_input_decodes_to_none(kt):
    # A signal wait that timed out hands the next task an empty payload.
    assert kt.execute_task("t", b"", {"t": lambda value: [value]}) == b"[null]"


@pytest.mark.parametrize(
    "task, error",
    [
        (lambda: 1, TypeError),  # takes no parameter
        (42, TypeError),  # not callable
        (lambda v: {1, 2}, TypeError),  # result not encodable
    ],
)
def test_call_and_encoding_failures_come_back_as_exceptions(kt, task, error):
    with pytest.raises(error):
        kt.execute_task("t", b"1", {"t": task})


def test_coroutine_without_running_loop(kt):
    async def double(value):
        await asyncio.sleep(0)
        return value * 2

    assert kt.execute_task("t", b"21", {"t": double}) == b"42"
    # A plain function returning a coroutine object is treated the same way.
    assert kt.execute_task("t", b"4", {"t": lambda v: double(v)}) == b"8"


def test_result_whose_await_lookup_fails_is_a_plain_value(kt):
    class Odd(dict):
        def __getattr__(self, name):
            raise RuntimeError("no attributes here")

    assert kt.execute_task("t", b"1", {"t": lambda v: Odd(v=v)}) == b'{"v": 1}'


def test_coroutine_with_running_loop_runs_on_its_own_thread(kt):
    main = sys.modules["__main__"]
    seen = {}

    async def task(value):
        seen["thread"] = threading.current_thread()
        seen["loop"] = asyncio.get_running_loop()
        return value + 1

    class Boom(Exception):
        pass

    boom = Boom("inside")

    async def failing(value):
        raise boom

    async def outer():
        outer_loop = asyncio.get_running_loop()
        main._run_coro_in_thread = "replaced by the program"
        out = kt.execute_task("t", b"1", {"t": task})
        assert seen["loop"] is not outer_loop
        with pytest.raises(Boom) as info:
            kt.execute_task("f", b"1", {"f": failing})
        assert info.value is boom
        return out

    try:
        assert asyncio.run(outer()) == b"2"
        assert seen["thread"] is not threading.current_thread()
        runner = kt.lookup_coro_runner(vars(main))
        assert callable(runner) and runner.__name__ == "_run_coro_in_thread"
    finally:
        vars(main).pop("_run_coro_in_thread", None)


def test_coro_runner_is_defined_anew_from_code_compiled_once(kt):
    main = sys.modules["__main__"]

    async def task(value):
        return value

    async def two_tasks():
        runners = []
        for _ in range(2):
            kt.execute_task("t", b"1", {"t": task})
            runners.append(kt.lookup_coro_runner(vars(main)))
        return runners

    try:
        first, second = asyncio.run(two_tasks())
    finally:
        vars(main).pop("_run_coro_in_thread", None)
    assert first is not second
    assert first.__code__ is second.__code__


def test_coro_runner_lookup_without_the_key(kt):
    namespace = {"other": 1}
    with pytest.raises(KeyError, match="_run_coro_in_thread"):
        kt.lookup_coro_runner(namespace)
    assert namespace == {"other": 1}


class Outer:
    class Failure(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no str")


def _local_exception():
    class Local(Exception):
        pass

    return Local("x")


FAILURE_TEXTS = [
    (ValueError("bad amount"), "ValueError: bad amount"),
    (ValueError(), "ValueError: "),
    (KeyError("Task 'b' not found"), 'KeyError: "Task \'b\' not found"'),
    (Outer.Failure("f"), "Outer.Failure: f"),
    (_local_exception(), "_local_exception.<locals>.Local: x"),
    (BadStr(), "BadStr: <exception str() failed>"),
    (korvel.TaskError("nested"), "TaskError: nested"),
    (ValueError("lone \ud800 surrogate"), "ValueError: lone \ufffd\ufffd\ufffd surrogate"),
    (ValueError("caf\u00e9\n\U0001f600"), "ValueError: caf\u00e9\n\U0001f600"),
]


@pytest.mark.parametrize("exception, text", FAILURE_TEXTS)
def test_failure_text(kt, exception, text):
    assert kt.failure_text(exception, False) == text
    assert kt.failure_text(exception, True) == text  # no traceback attached


def test_failure_text_with_traceback(kt):
    try:
        raise ValueError("bad")
    except ValueError as exc:
        error = exc
    text = kt.failure_text(error, True)
    head, _, traceback = text.partition("\n\n")
    assert head == "ValueError: bad"
    assert traceback.startswith("Traceback (most recent call last):\n")
    assert "test_failure_text_with_traceback" in traceback
    assert kt.failure_text(error, False) == "ValueError: bad"


def test_durable_task_executor(kt):
    calls = []

    def task(value):
        calls.append(value)
        if value == "fail":
            raise ValueError("bad amount")
        return value * 2

    registry = {"t": task}
    assert kt.run_task_executor("t", b"21", registry) == ("ok", b"42")
    assert kt.run_task_executor("t", b'"fail"', registry) == ("error", "ValueError: bad amount")
    assert kt.run_task_executor("x", b"1", registry) == (
        "error",
        'KeyError: "Task \'x\' not found"',
    )
    assert calls == [21, "fail"]


def test_durable_task_executor_sees_registry_changes(kt):
    registry = {}
    assert kt.run_task_executor("late", b"1", registry)[0] == "error"
    registry["late"] = lambda v: v + 1
    assert kt.run_task_executor("late", b"1", registry) == ("ok", b"2")


def test_storage_error_conversion(kt):
    exc = kt.backend_error("not_found", "order-7")
    assert type(exc) is korvel.BackendError
    assert str(exc) == "Snapshot not found: order-7"
    assert exc.args == ("Snapshot not found: order-7",)
    assert str(kt.backend_error("cannot_pause", "Completed")) == (
        "Cannot pause workflow in state: Completed"
    )


def test_reference_dropped_without_the_lock_is_released_by_a_lock_holder(kt):
    import weakref

    class Thing:
        pass

    thing = Thing()
    ref = weakref.ref(thing)
    held_on_thread, queued = kt.drop_on_native_thread(thing)
    assert held_on_thread is False
    assert queued >= 1  # not released on the thread that lacked the lock
    del thing
    assert ref() is not None  # the queued reference keeps it alive ...
    # ... until the next entry into the module's code, with the lock held, drains the queue.
    assert kt.gil_held() == (True, False)
    assert ref() is None
