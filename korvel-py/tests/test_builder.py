"""The workflow builder and the workflow class: trees, hashes, validation, re-entrancy."""

import math

import pytest

import _korvel as korvel
from conftest import chain

M = korvel.PyTaskMetadata
P = korvel.PyRetryPolicy


def task(task_id, next_node=None, timeout=None, retry=None):
    return ("task", task_id, timeout, retry, next_node)


def build(*steps, name="w"):
    builder = korvel.PyFlowBuilder(name)
    for method, *args in steps:
        assert getattr(builder, method)(*args) is None
    return builder.build()


def test_worked_hash_example(kt):
    workflow = build(
        ("then", "fetch", M(timeout_secs=30, retries=P(3, 1.5, 2.0))),
        ("add_fork", [[("a", None)], [("b", None), ("c", None)]], "merge"),
        ("delay", "cool", 60),
        ("wait_for_signal", "approval", "approve", 3600),
        ("then", "done"),
    )
    assert kt.canonical_text(workflow) == (
        "T:fetch:t:30000:r:3:1500:2;F:a||b[T:a;,T:b;T:c;,]J:T:merge;"
        "D:cool:60000;S:approval:approve:t:3600000;T:done;"
    )
    assert workflow.definition_hash == (
        "2bfabfc87422a16affa67d3d80ca799709f4afee730cb8ab84d083c8bc8a5e82"
    )
    assert chain("a", "b").definition_hash == (
        "26b542b13cf71357b49dc3eca668cb2084e43238f5e38220fc19ebeb26b1393a"
    )


def test_chain_tree_and_attributes(kt):
    workflow = chain("a", "b", name="orders")
    assert kt.describe(workflow) == task("a", task("b"))
    assert workflow.workflow_id == "orders"
    assert len(workflow.definition_hash) == 64
    assert workflow.definition_hash == workflow.definition_hash.lower()
    with pytest.raises(AttributeError):
        workflow.workflow_id = "x"
    with pytest.raises(AttributeError):
        workflow.definition_hash = "x"


def test_fork_tree(kt):
    workflow = build(("add_fork", [[("a", None), ("b", None)], [("c", None)]], "j"), ("then", "d"))
    assert kt.describe(workflow) == (
        "fork",
        "a||c",
        [task("a", task("b")), task("c")],
        task("j", task("d")),
    )
    single = build(("add_fork", [[("x", None)]], "j"))
    assert kt.describe(single) == ("fork", "x", [task("x")], task("j"))
    # Ids are not escaped.
    odd = build(("add_fork", [[("p||q", None)], [("r", None)]], "j"))
    assert kt.describe(odd)[1] == "p||q||r"


def test_metadata_reaches_the_tree(kt):
    workflow = build(
        ("then", "a", M(timeout_secs=2.5, retries=P(1, 0.5, 3.0), display_name="A", tags=["t"])),
        ("add_fork", [[("b", M(timeout_secs=0))]], "j", M(retries=P(0, 0, 1.0))),
    )
    described = kt.describe(workflow)
    assert described[:4] == ("task", "a", (2, 500_000_000), (1, (0, 500_000_000), 3.0, None))
    fork = described[4]
    assert fork[2] == [task("b", timeout=(0, 0))]
    assert fork[3] == task("j", retry=(0, (0, 0), 1.0, None))


def test_delay_and_signal_nodes(kt):
    workflow = build(
        ("delay", "d1", 1.5),
        ("delay", "d0", -0.0),
        ("wait_for_signal", "s1", "go"),
        ("wait_for_signal", "s2", "", None),
        ("wait_for_signal", "", "x", 0),
    )
    assert kt.describe(workflow) == (
        "delay",
        "d1",
        (1, 500_000_000),
        ("delay", "d0", (0, 0), (
            "signal", "s1", "go", None, (
                "signal", "s2", "", None, (
                    "signal", "", "x", (0, 0), None)))),
    )


@pytest.mark.parametrize(
    "left, right, equal",
    [
        # Names, display names, descriptions and tags are not part of the definition.
        ([("then", "a")], [("then", "a")], True),
        ([("then", "a", M(display_name="x", tags=["a"]))], [("then", "a", M(description="y"))], True),
        ([("then", "a", M(timeout_secs=1))], [("then", "a", M(timeout_secs=2))], False),
        ([("then", "a", M(timeout_secs=1.0004))], [("then", "a", M(timeout_secs=1))], True),
        ([("then", "a", M(timeout_secs=0))], [("then", "a")], False),
        ([("then", "a", M(retries=P(1)))], [("then", "a", M(retries=P(2)))], False),
        ([("then", "a", M(retries=P(1, 1, 1.1)))], [("then", "a", M(retries=P(1, 1, 1.10000001)))], True),
        ([("then", "a"), ("then", "b")], [("then", "a;T:b")], True),  # ids are not escaped
        ([("delay", "d", 1)], [("delay", "d", 1.0001)], True),
        ([("delay", "d", 1)], [("delay", "d", 2)], False),
        ([("wait_for_signal", "s", "n")], [("wait_for_signal", "s", "n", 0)], False),
        ([("then", "a")], [("then", "b")], False),
    ],
)
def test_hash_equalities(left, right, equal):
    assert (build(*left, name="one").definition_hash == build(*right, name="two").definition_hash) is equal


def test_build_is_repeatable_and_leaves_builder_usable(kt):
    builder = korvel.PyFlowBuilder("w")
    with pytest.raises(ValueError, match="^Workflow must have at least one task$"):
        builder.build()
    builder.then("a")
    first, second = builder.build(), builder.build()
    assert first is not second
    assert (first.workflow_id, first.definition_hash) == (second.workflow_id, second.definition_hash)
    builder.then("a")  # repeated ids are accepted
    third = builder.build()
    assert third.definition_hash != first.definition_hash
    assert kt.describe(first) == task("a")
    with pytest.raises(AttributeError):
        builder.then("x").then("y")


def test_metadata_is_copied_when_appended(kt):
    metadata = M(timeout_secs=1)
    builder = korvel.PyFlowBuilder("w")
    builder.then("a", metadata)
    metadata.timeout_secs = 5
    assert kt.describe(builder.build())[2] == (1, 0)


@pytest.mark.parametrize(
    "method, args, error, message",
    [
        ("delay", ("d", -1), ValueError, "delay duration must be a finite non-negative number"),
        ("delay", ("d", math.nan), ValueError, "delay duration must be a finite non-negative number"),
        ("delay", ("d", math.inf), ValueError, "delay duration must be a finite non-negative number"),
        ("delay", ("d", 2.0**64), ValueError, "delay duration must be below 2^64 seconds"),
        ("delay", ("d", 10**400), OverflowError, "int too large to convert to float"),
        ("delay", ("d", "1"), TypeError, "argument 'seconds': must be real number, not str"),
        ("delay", ("d", None), TypeError, "argument 'seconds': must be real number, not NoneType"),
        ("delay", (1, 1), TypeError, "argument 'delay_id': 'int' object is not an instance of 'str'"),
        ("wait_for_signal", ("s", "n", -5), ValueError, "timeout must be a finite non-negative number"),
        ("wait_for_signal", ("s", "n", 2.0**64), ValueError, "timeout must be below 2^64 seconds"),
        ("wait_for_signal", ("s", None), TypeError, "argument 'signal_name': 'NoneType' object"),
        ("then", (b"a",), TypeError, "argument 'task_id': 'bytes' object is not an instance of 'str'"),
        ("then", ("a", P()), TypeError, "argument 'metadata': 'PyRetryPolicy' object is not an"),
        ("then", ("\ud800",), UnicodeEncodeError, "surrogates not allowed"),
        ("add_fork", ([], "j"), ValueError, "Fork must have at least one branch"),
        ("add_fork", ([[("a", None)], []], "j"), ValueError, "Branch 1 must have at least one task"),
        ("add_fork", ("ab", "j"), TypeError, "argument 'branches': Can't extract `str` to `Vec`"),
        ("add_fork", (["ab"], "j"), TypeError, "argument 'branches': Can't extract `str` to `Vec`"),
        ("add_fork", ({"a": 1}, "j"), TypeError, "argument 'branches': 'dict' object is not an"),
        ("add_fork", ((b for b in []), "j"), TypeError, "argument 'branches': 'generator' object"),
        ("add_fork", ([[["a", None]]], "j"), TypeError, "argument 'branches': 'list' object is not"),
        ("add_fork", ([[("a",)]], "j"), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ("add_fork", ([[("a", None, 1)]], "j"), ValueError, "but got tuple of length 3"),
        ("add_fork", ([[(1, None)]], "j"), TypeError, "argument 'branches': 'int' object is not"),
        ("add_fork", ([[("a", 1)]], "j"), TypeError, "argument 'branches': 'int' object is not an instance of 'PyTaskMetadata'"),
        ("add_fork", ([[("a", None)]], None), TypeError, "argument 'join_id'"),
        # An empty branch list is reported before an empty branch, which comes before metadata.
        ("add_fork", ([[], [("a", M(timeout_secs=-1))]], "j"), ValueError, "Branch 0 must have"),
    ],
)
def test_step_refusals_append_nothing(method, args, error, message):
    builder = korvel.PyFlowBuilder("w")
    builder.then("first")
    before = builder.build().definition_hash
    with pytest.raises(error) as info:
        getattr(builder, method)(*args)
    assert message in str(info.value)
    assert builder.build().definition_hash == before


def test_tuple_and_range_sequences_are_accepted(kt):
    class Pair(tuple):
        pass

    workflow = build(("add_fork", ((Pair(("a", None)),), [("b", None)]), "j"))
    assert kt.describe(workflow)[1] == "a||b"

    class Boastful:
        def __len__(self):
            return 2**62  # only a capacity hint

        def __getitem__(self, i):
            if i == 0:
                return [("c", None)]
            raise IndexError

    assert kt.describe(build(("add_fork", Boastful(), "j")))[1] == "c"


def test_reentrant_calls_during_argument_conversion_are_refused():
    builder = korvel.PyFlowBuilder("w")
    builder.then("first")
    seen = []

    class Seconds:
        def __float__(self):
            for call in (lambda: builder.then("inner"), builder.build):
                try:
                    call()
                except RuntimeError as exc:
                    seen.append(str(exc))
            return 1.0

    builder.delay("d", Seconds())
    assert seen == ["Already borrowed", "Already mutably borrowed"]
    workflow = builder.build()  # the outer call appended its step; the inner ones nothing
    assert workflow.definition_hash == build(("then", "first"), ("delay", "d", 1)).definition_hash


def test_long_chain_builds_hashes_and_frees():
    builder = korvel.PyFlowBuilder("long")
    for i in range(100_000):
        builder.then("t%d" % i)
    workflow = builder.build()
    assert len(workflow.definition_hash) == 64
    del workflow
