"""Retry policy and task metadata classes, and seconds-to-duration conversion."""

import math
import random
from fractions import Fraction

import pytest

import _korvel as korvel

TWO_64 = 2.0**64

DURATIONS = [
    (0.0, (0, 0)),
    (-0.0, (0, 0)),
    (1.5, (1, 500_000_000)),
    (1e-10, (0, 0)),
    (5e-10, (0, 1)),  # the double is a little above half a nanosecond
    (1.5e-9, (0, 1)),  # ... and this one a little below 1.5 ns
    (1 / 1024, (0, 976_562)),  # exactly 976562.5 ns: halfway goes to the even count
    (3 / 1024, (0, 2_929_688)),  # exactly 2929687.5 ns
    (0.9999999999, (1, 0)),  # rounds up into the seconds
    (1e19, (10_000_000_000_000_000_000, 0)),
    (TWO_64 - 2048, (18446744073709549568, 0)),  # the largest double below 2^64
    (0.001, (0, 1_000_000)),
    (3600.25, (3600, 250_000_000)),
]


@pytest.mark.parametrize("seconds, expected", DURATIONS)
def test_duration_from_secs(kt, seconds, expected):
    assert kt.duration_from_secs(seconds) == expected


def test_duration_rounding_matches_exact_arithmetic(kt):
    rng = random.Random(7)
    for _ in range(20_000):
        seconds = rng.random() * 10.0 ** rng.randint(-12, 19)
        exact = round(Fraction(seconds) * 10**9)  # exact, halfway to even
        assert kt.duration_from_secs(seconds) == divmod(exact, 10**9), seconds


@pytest.mark.parametrize(
    "seconds, refusal",
    [
        (-1.0, "negative"),
        (-1e-300, "negative"),
        (math.nan, "not finite"),
        (math.inf, "not finite"),
        (-math.inf, "not finite"),
        (TWO_64, "too large"),
        (1e300, "too large"),
    ],
)
def test_duration_refusals(kt, seconds, refusal):
    with pytest.raises(ValueError, match=refusal):
        kt.duration_from_secs(seconds)


def test_defaults():
    policy = korvel.PyRetryPolicy()
    assert (policy.max_retries, policy.initial_delay_secs, policy.backoff_multiplier) == (2, 1.0, 2.0)
    metadata = korvel.PyTaskMetadata()
    assert [
        metadata.display_name,
        metadata.description,
        metadata.timeout_secs,
        metadata.retries,
        metadata.tags,
    ] == [None] * 5


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (2**32, OverflowError, "out of range integral type conversion attempted"),
        (2**63 - 1, OverflowError, "out of range integral type conversion attempted"),
        (2**64, OverflowError, None),  # the interpreter's own overflow message
        (2.0, TypeError, "argument 'max_retries': 'float' object cannot be interpreted as an"),
        ("2", TypeError, "argument 'max_retries'"),
        (None, TypeError, "argument 'max_retries'"),
    ],
)
def test_max_retries_refusals(value, error, message):
    for attempt in (lambda: korvel.PyRetryPolicy(max_retries=value), lambda: _assign(value)):
        with pytest.raises(error) as info:
            attempt()
        if message:
            assert str(info.value).startswith(message)


def _assign(value):
    policy = korvel.PyRetryPolicy()
    try:
        policy.max_retries = value
    finally:
        assert policy.max_retries == 2  # a failed assignment keeps the old value


def test_numbers_are_stored_unchecked():
    policy = korvel.PyRetryPolicy(4_294_967_295, -1, math.nan)
    assert policy.max_retries == 4_294_967_295
    assert policy.initial_delay_secs == -1.0
    assert math.isnan(policy.backoff_multiplier)
    policy.backoff_multiplier = 2
    assert policy.backoff_multiplier == 2.0 and isinstance(policy.backoff_multiplier, float)
    policy.max_retries = True
    assert policy.max_retries == 1
    metadata = korvel.PyTaskMetadata(timeout_secs=math.inf)
    assert metadata.timeout_secs == math.inf


def test_retries_and_tags_are_copies():
    policy = korvel.PyRetryPolicy()
    metadata = korvel.PyTaskMetadata(retries=policy, tags=("x", "y", "x"))
    policy.max_retries = 7
    assert metadata.retries.max_retries == 2
    first, second = metadata.retries, metadata.retries
    assert first is not second
    first.max_retries = 9
    assert metadata.retries.max_retries == 2
    tags = metadata.tags
    assert tags == ["x", "y", "x"]
    tags.append("z")
    assert metadata.tags == ["x", "y", "x"]
    metadata.tags = []
    assert metadata.tags == []
    metadata.tags = None
    assert metadata.tags is None


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("tags", "ab", "argument 'tags': Can't extract `str` to `Vec`"),
        ("tags", {"a"}, "argument 'tags': 'set' object is not an instance of 'Sequence'"),
        ("tags", {"a": 1}, "argument 'tags': 'dict' object is not an instance of 'Sequence'"),
        ("tags", (t for t in "ab"), "argument 'tags': 'generator' object is not an instance"),
        ("tags", 3, "argument 'tags': 'int' object is not an instance of 'Sequence'"),
        ("tags", ["a", 1], "argument 'tags': 'int' object is not an instance of 'str'"),
        ("display_name", 1, "argument 'display_name': 'int' object is not an instance of 'str'"),
        ("description", b"x", "argument 'description': 'bytes' object is not an instance"),
        ("timeout_secs", "1", "argument 'timeout_secs': must be real number, not str"),
        ("retries", 1, "argument 'retries': 'int' object is not an instance of 'PyRetryPolicy'"),
    ],
)
def test_metadata_type_refusals(attribute, value, message):
    with pytest.raises(TypeError) as info:
        korvel.PyTaskMetadata(**{attribute: value})
    assert str(info.value).startswith(message)
    metadata = korvel.PyTaskMetadata(tags=["kept"], display_name="kept")
    before = getattr(metadata, attribute)
    with pytest.raises(TypeError):
        setattr(metadata, attribute, value)
    assert getattr(metadata, attribute) == before


def test_tags_sequence_errors_pass_unchanged():
    class Broken:
        def __len__(self):
            raise RuntimeError("no length")  # ignored: the length is a hint only

        def __getitem__(self, i):
            if i < 2:
                return "t%d" % i
            raise IndexError

    assert korvel.PyTaskMetadata(tags=Broken()).tags == ["t0", "t1"]

    class Boastful(Broken):
        def __len__(self):
            return 2**62  # a hint, not a size to allocate for

    assert korvel.PyTaskMetadata(tags=Boastful()).tags == ["t0", "t1"]

    class Exploding(Broken):
        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        korvel.PyTaskMetadata(tags=Exploding())


@pytest.mark.parametrize("attribute", ["max_retries", "initial_delay_secs", "backoff_multiplier"])
def test_policy_attributes_have_no_deleter(attribute):
    policy = korvel.PyRetryPolicy()
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(policy, attribute)


def test_to_task_metadata(kt):
    metadata = korvel.PyTaskMetadata(
        display_name="Fetch",
        description="d",
        timeout_secs=2.5,
        retries=korvel.PyRetryPolicy(3, 0.25, 0.1),
        tags=("a",),
    )
    name, description, timeout, retries, tags = kt.to_task_metadata(metadata)
    assert (name, description, timeout, tags) == ("Fetch", "d", (2, 500_000_000), ["a"])
    max_retries, initial_delay, multiplier, max_delay = retries
    assert (max_retries, initial_delay, max_delay) == (3, (0, 250_000_000), None)
    assert multiplier != 0.1 and abs(multiplier - 0.1) < 1e-8  # narrowed to single precision
    assert kt.to_task_metadata(korvel.PyTaskMetadata()) == (None, None, None, None, [])
    assert kt.to_task_metadata(korvel.PyTaskMetadata(timeout_secs=0))[2] == (0, 0)
    assert kt.to_task_metadata(korvel.PyTaskMetadata(timeout_secs=1e-10))[2] == (0, 0)


@pytest.mark.parametrize(
    "metadata, names",
    [
        (korvel.PyTaskMetadata(timeout_secs=math.nan), "timeout_secs"),
        (korvel.PyTaskMetadata(timeout_secs=-0.5), "timeout_secs"),
        (korvel.PyTaskMetadata(timeout_secs=TWO_64), "timeout_secs"),
        (korvel.PyTaskMetadata(retries=korvel.PyRetryPolicy(initial_delay_secs=-1)), "initial_delay"),
        (korvel.PyTaskMetadata(retries=korvel.PyRetryPolicy(backoff_multiplier=1e300)), "backoff"),
        (korvel.PyTaskMetadata(retries=korvel.PyRetryPolicy(backoff_multiplier=math.inf)), "backoff"),
        (korvel.PyTaskMetadata(retries=korvel.PyRetryPolicy(backoff_multiplier=math.nan)), "backoff"),
    ],
)
def test_builder_refuses_metadata_that_cannot_become_a_definition(metadata, names):
    builder = korvel.PyFlowBuilder("w")
    with pytest.raises(ValueError, match=names):
        builder.then("a", metadata)
    with pytest.raises(ValueError, match=names):
        builder.add_fork([[("a", metadata)]], "j")
    with pytest.raises(ValueError, match=names):
        builder.add_fork([[("a", None)]], "j", metadata)
    with pytest.raises(ValueError, match="Workflow must have at least one task"):
        builder.build()  # nothing was appended


def test_large_finite_values_are_accepted():
    builder = korvel.PyFlowBuilder("w")
    builder.then("a", korvel.PyTaskMetadata(timeout_secs=1e19))
    builder.then("b", korvel.PyTaskMetadata(retries=korvel.PyRetryPolicy(backoff_multiplier=-3.0)))
    builder.then("c", korvel.PyTaskMetadata(retries=korvel.PyRetryPolicy(backoff_multiplier=3.4e38)))
    assert len(builder.build().definition_hash) == 64
