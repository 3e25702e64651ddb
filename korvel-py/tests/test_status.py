"""The workflow status class, made through the engines' conversion from the model's status."""

import pytest

import _korvel as korvel

WAKE = (1735787045, 0)  # 2025-01-02T03:04:05Z

PREDICATES = [
    "is_completed",
    "is_failed",
    "is_cancelled",
    "is_in_progress",
    "is_paused",
    "is_waiting",
    "is_awaiting_signal",
]
FIELDS = [
    "error",
    "reason",
    "cancelled_by",
    "paused_by",
    "output",
    "wake_at",
    "delay_id",
    "signal_id",
    "signal_name",
]

# (make_status arguments, status word, fields set, repr)
STATUSES = [
    ({"kind": "in_progress"}, "in_progress", {}, "WorkflowStatus::in_progress"),
    ({"kind": "completed"}, "completed", {}, "WorkflowStatus::Completed"),
    (
        {"kind": "completed", "output": {"n": 1}},
        "completed",
        {"output": {"n": 1}},
        "WorkflowStatus::Completed",
    ),
    (
        {"kind": "failed", "error": 'ValueError: "bad"\nline two'},
        "failed",
        {"error": 'ValueError: "bad"\nline two'},
        'WorkflowStatus::Failed(ValueError: "bad"\nline two)',
    ),
    (
        {"kind": "cancelled", "reason": "maintenance"},
        "cancelled",
        {"reason": "maintenance"},
        'WorkflowStatus::Cancelled(reason=Some("maintenance"), by=None)',
    ),
    ({"kind": "cancelled"}, "cancelled", {}, "WorkflowStatus::Cancelled(reason=None, by=None)"),
    (
        {"kind": "paused", "reason": 'say "hi"\n\\', "by": "ops"},
        "paused",
        {"reason": 'say "hi"\n\\', "paused_by": "ops"},
        'WorkflowStatus::Paused(reason=Some("say \\"hi\\"\\n\\\\"), by=Some("ops"))',
    ),
    (
        {"kind": "paused", "reason": "tab\there\r\x00\x07\u200b caf\u00e9 \U0001f600"},
        "paused",
        {"reason": "tab\there\r\x00\x07\u200b caf\u00e9 \U0001f600"},
        'WorkflowStatus::Paused(reason=Some("tab\\there\\r\\0\\u{7}\\u{200b} caf\u00e9 \U0001f600"), '
        "by=None)",
    ),
    (
        {"kind": "waiting", "id": "cool", "wake_at": WAKE},
        "waiting",
        {"delay_id": "cool", "wake_at": "2025-01-02T03:04:05+00:00"},
        'WorkflowStatus::Waiting(delay_id=Some("cool"), wake_at=Some("2025-01-02T03:04:05+00:00"))',
    ),
    (
        {"kind": "waiting", "id": "", "wake_at": (WAKE[0], 250_000_000)},
        "waiting",
        {"delay_id": "", "wake_at": "2025-01-02T03:04:05.250+00:00"},
        'WorkflowStatus::Waiting(delay_id=Some(""), '
        'wake_at=Some("2025-01-02T03:04:05.250+00:00"))',
    ),
    (
        {"kind": "waiting", "id": "d", "wake_at": (WAKE[0], 1_000)},
        "waiting",
        {"delay_id": "d", "wake_at": "2025-01-02T03:04:05.000001+00:00"},
        None,
    ),
    (
        {"kind": "waiting", "id": "d", "wake_at": (WAKE[0], 1)},
        "waiting",
        {"delay_id": "d", "wake_at": "2025-01-02T03:04:05.000000001+00:00"},
        None,
    ),
    (
        {"kind": "awaiting_signal", "id": "approval", "signal_name": "approve"},
        "awaiting_signal",
        {"signal_id": "approval", "signal_name": "approve"},
        'WorkflowStatus::AwaitingSignal(signal_name=Some("approve"), signal_id=Some("approval"), '
        "wake_at=None)",
    ),
    (
        {"kind": "awaiting_signal", "id": "s", "signal_name": "n", "wake_at": WAKE},
        "awaiting_signal",
        {"signal_id": "s", "signal_name": "n", "wake_at": "2025-01-02T03:04:05+00:00"},
        'WorkflowStatus::AwaitingSignal(signal_name=Some("n"), signal_id=Some("s"), '
        'wake_at=Some("2025-01-02T03:04:05+00:00"))',
    ),
]


@pytest.mark.parametrize("arguments, word, fields, text", STATUSES)
def test_status_conversion(kt, arguments, word, fields, text):
    status = kt.make_status(**arguments)
    assert type(status) is korvel.PyWorkflowStatus
    assert status.status == word
    for name in FIELDS:
        assert getattr(status, name) == fields.get(name), name
    for predicate in PREDICATES:
        assert getattr(status, predicate)() is (predicate == "is_" + word), predicate
    if text is not None:
        assert repr(status) == text


def test_output_is_the_same_object_on_every_read(kt):
    output = {"n": [1]}
    status = kt.make_status("completed", output=output)
    assert status.output is output and status.output is status.output


def test_status_is_read_only_and_not_constructible(kt):
    status = kt.make_status("failed", error="x")
    for name in ["status"] + FIELDS:
        with pytest.raises(AttributeError):
            setattr(status, name, "y")
    with pytest.raises(TypeError):
        korvel.PyWorkflowStatus()
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        status.is_failed(1)


def test_status_output_cycle_is_collected(kt):
    import gc
    import weakref

    class Box(dict):
        pass

    output = Box()
    status = kt.make_status("completed", output=output)
    output["status"] = status
    ref = weakref.ref(output)
    del output, status
    gc.collect()
    assert ref() is None
