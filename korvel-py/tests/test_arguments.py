"""Argument binding shared by every constructor and method: positional or keyword, and the
TypeError texts of missing, repeated, unknown and surplus arguments."""

import pytest

import _korvel as korvel
from conftest import chain


def builder():
    return korvel.PyFlowBuilder("w")


def gated():
    b = korvel.PyFlowBuilder("g")
    b.wait_for_signal("s", "go")
    return b.build()


def durable(paused=False):
    """A durable engine whose store holds instance "i", parked at a signal wait (or paused)."""
    engine = korvel.PyDurableEngine(korvel.PyInMemoryBackend())
    engine.run(gated(), "i", 1, {})
    if paused:
        engine.pause("i")
        engine.resume(gated(), "i", {})
    return engine


def built(call):
    """The canonical text of the workflow of the builder whose method `call` is."""
    return pytest.importorskip("_korvel_testing").canonical_text(call.__self__.build())


def resumed(call):
    """The status of instance "i" once the durable engine whose method `call` is resumes it."""
    return call.__self__.resume(gated(), "i", {})


# (callable factory, keyword arguments that succeed, what the call must have done: a check of the
# called callable and its result)
BY_KEYWORD = [
    (
        lambda: korvel.PyRetryPolicy,
        dict(max_retries=1, initial_delay_secs=0.5, backoff_multiplier=3),
        lambda call, p: (p.max_retries, p.initial_delay_secs, p.backoff_multiplier) == (1, 0.5, 3.0),
    ),
    (
        lambda: korvel.PyTaskMetadata,
        dict(display_name="d", description="x", timeout_secs=1, retries=None, tags=["t"]),
        lambda call, m: (m.display_name, m.description, m.timeout_secs, m.retries, m.tags)
        == ("d", "x", 1.0, None, ["t"]),
    ),
    (lambda: korvel.PyFlowBuilder, dict(name="w"), lambda call, b: isinstance(b, korvel.PyFlowBuilder)),
    (lambda: builder().then, dict(task_id="a", metadata=None), lambda call, r: built(call) == "T:a;"),
    (lambda: builder().delay, dict(delay_id="d", seconds=2), lambda call, r: built(call) == "D:d:2000;"),
    (
        lambda: builder().wait_for_signal,
        dict(signal_id="s", signal_name="n", timeout_secs=None),
        lambda call, r: built(call) == "S:s:n;",
    ),
    (
        lambda: builder().add_fork,
        dict(branches=[[("a", None)]], join_id="j", join_metadata=None),
        lambda call, r: built(call) == "F:a[T:a;,]J:T:j;",
    ),
    (
        lambda: korvel.PyWorkflowEngine().run,
        dict(workflow=chain("a"), input=-1, task_registry={"a": abs}),
        lambda call, r: r == 1,
    ),
    (
        lambda: korvel.PyDurableEngine,
        dict(backend=korvel.PyInMemoryBackend()),
        lambda call, e: e.run(gated(), "x", 1, {}).is_awaiting_signal(),
    ),
    (
        lambda: durable().run,
        dict(workflow=chain("a"), instance_id="j", input=-1, task_registry={"a": abs}),
        lambda call, r: r.is_completed() and r.output == 1,
    ),
    (
        lambda: durable().resume,
        dict(workflow=gated(), instance_id="i", task_registry={}),
        lambda call, r: r.is_awaiting_signal() and (r.signal_id, r.signal_name) == ("s", "go"),
    ),
    (
        lambda: durable().pause,
        dict(instance_id="i", reason="r", paused_by="p"),
        lambda call, r: (resumed(call).reason, resumed(call).paused_by) == ("r", "p"),
    ),
    (
        lambda: durable().cancel,
        dict(instance_id="i", reason="r", cancelled_by="c"),
        lambda call, r: (resumed(call).reason, resumed(call).cancelled_by) == ("r", "c"),
    ),
    (
        lambda: durable(paused=True).unpause,
        dict(instance_id="i"),
        lambda call, r: resumed(call).is_awaiting_signal(),
    ),
    (
        lambda: durable().send_signal,
        dict(instance_id="i", signal_name="go", payload=[1]),
        lambda call, r: resumed(call).is_completed(),
    ),
]


@pytest.mark.parametrize("factory, kwargs, check", BY_KEYWORD)
def test_every_parameter_by_keyword(factory, kwargs, check):
    call = factory()
    assert check(call, call(**kwargs))


# (callable factory, args, kwargs, message)
BINDING_ERRORS = [
    (lambda: korvel.PyRetryPolicy, (1, 2, 3, 4), {}, "PyRetryPolicy() takes 3 positional arguments but 4 were given"),
    (lambda: korvel.PyRetryPolicy, (1,), {"max_retries": 2}, "PyRetryPolicy() got multiple values for argument 'max_retries'"),
    (lambda: korvel.PyTaskMetadata, (), {"name": "x"}, "PyTaskMetadata() got an unexpected keyword argument 'name'"),
    (lambda: korvel.PyFlowBuilder, (), {}, "PyFlowBuilder() missing 1 required positional argument: 'name'"),
    (lambda: korvel.PyFlowBuilder, (None,), {}, "argument 'name': 'NoneType' object is not an instance of 'str'"),
    (lambda: builder().then, (), {"metadata": None}, "PyFlowBuilder.then() missing 1 required positional argument: 'task_id'"),
    (lambda: builder().delay, (), {}, "PyFlowBuilder.delay() missing 2 required positional arguments: 'delay_id' and 'seconds'"),
    (lambda: builder().delay, ("d",), {"delay_id": "e", "seconds": 1}, "got multiple values for argument 'delay_id'"),
    (lambda: builder().wait_for_signal, ("s", "n", 1, 2), {}, "PyFlowBuilder.wait_for_signal() takes 3 positional arguments but 4 were given"),
    (lambda: builder().add_fork, ([[("a", None)]],), {}, "PyFlowBuilder.add_fork() missing 1 required positional argument: 'join_id'"),
    (lambda: builder().build, (1,), {}, "PyFlowBuilder.build() takes 0 positional arguments but 1 was given"),
    (lambda: builder().build, (), {"x": 1}, "PyFlowBuilder.build() got an unexpected keyword argument 'x'"),
    (lambda: korvel.PyWorkflowEngine().run, (chain("a"),), {"registry": {}}, "got an unexpected keyword argument 'registry'"),
    (lambda: korvel.PyDurableEngine, (), {}, "PyDurableEngine() missing 1 required positional argument: 'backend'"),
    (lambda: durable().run, ("w", "i", 1, {}), {}, "argument 'workflow': 'str' object is not an instance of 'PyWorkflow'"),
    (lambda: durable().run, (chain("a"), 5, 1, {}), {}, "argument 'instance_id': 'int' object is not an instance of 'str'"),
    # The registry is checked before the input (a set, which json cannot encode) is looked at.
    (lambda: durable().run, (chain("a"), "i", {1}, []), {}, "argument 'task_registry': 'list' object is not an instance of 'dict'"),
    (lambda: durable().run, (chain("a"), "i", 1), {}, "PyDurableEngine.run() missing 1 required positional argument: 'task_registry'"),
    (lambda: durable().resume, (gated(), "i", {}, 1), {}, "PyDurableEngine.resume() takes 3 positional arguments but 4 were given"),
    (lambda: durable().pause, ("i",), {"reason": 3}, "argument 'reason': 'int' object is not an instance of 'str'"),
    (lambda: durable().pause, ("i",), {"cancelled_by": "x"}, "PyDurableEngine.pause() got an unexpected keyword argument 'cancelled_by'"),
    (lambda: durable().cancel, ("i", None, b"ops"), {}, "argument 'cancelled_by': 'bytes' object is not an instance of 'str'"),
    (lambda: durable().unpause, (), {}, "PyDurableEngine.unpause() missing 1 required positional argument: 'instance_id'"),
    (lambda: durable().send_signal, ("i", None, 1), {}, "argument 'signal_name': 'NoneType' object is not an instance of 'str'"),
    (lambda: durable().send_signal, ("i", "go"), {}, "PyDurableEngine.send_signal() missing 1 required positional argument: 'payload'"),
]


@pytest.mark.parametrize("factory, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(factory, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        factory()(*args, **kwargs)
    assert message in str(info.value)


# Values of every awkward kind, refused or accepted without harm wherever a str is expected.
@pytest.mark.parametrize(
    "value",
    [None, True, 2**100, 1.5, float("nan"), b"id", ["a"], (c for c in "ab"), object()],
)
def test_non_str_ids_are_refused(value):
    with pytest.raises(TypeError, match="argument 'task_id': '.*' object is not an instance of 'str'"):
        builder().then(value)


def test_ids_with_nul_and_unicode_are_kept(kt, engine):
    b = builder()
    b.then("a\x00b")
    b.then("caf\u00e9 \U0001f600")
    workflow = b.build()
    assert kt.canonical_text(workflow) == "T:a\x00b;T:caf\u00e9 \U0001f600;"
    registry = {"a\x00b": lambda v: v + 1, "caf\u00e9 \U0001f600": lambda v: v * 3}
    assert engine.run(workflow, 1, registry) == 6
    # The id is not cut at the NUL character.
    with pytest.raises(korvel.TaskError) as info:
        engine.run(workflow, 1, {"a": abs})
    assert str(info.value) == "KeyError: \"Task 'a\\x00b' not found\""


@pytest.mark.parametrize(
    "seconds, millis", [(True, 1000), (3, 3000), (2**53, 2**53 * 1000), (1e-300, 0), (0.5, 500)]
)
def test_numbers_of_every_kind_are_seconds(kt, seconds, millis):
    b = builder()
    b.delay("d", seconds)
    assert kt.canonical_text(b.build()) == f"D:d:{millis};"


def test_objects_with_float_or_index_are_seconds():
    class Half:
        def __float__(self):
            return 0.5

    class Two:
        def __index__(self):
            return 2

    b = builder()
    b.delay("d", Half())
    b.wait_for_signal("s", "n", Two())
    assert pytest.importorskip("_korvel_testing").canonical_text(b.build()) == "D:d:500;S:s:n:t:2000;"
    policy = korvel.PyRetryPolicy(max_retries=Two(), initial_delay_secs=Two())
    assert (policy.max_retries, policy.initial_delay_secs) == (2, 2.0)


def test_exceptions_of_conversions_other_than_typeerror_pass_unchanged():
    class Broken:
        def __float__(self):
            raise ZeroDivisionError("no float")

    with pytest.raises(ZeroDivisionError, match="^no float$"):
        builder().delay("d", Broken())

    class BadType:
        def __float__(self):
            raise TypeError("custom")

    with pytest.raises(TypeError, match="^argument 'seconds': custom$"):
        builder().delay("d", BadType())
