"""The module's surface: names, order, class records, exception types, imports."""

import importlib
import os
import sys

import pytest

import _korvel as korvel

REGISTERED = [
    "PyRetryPolicy",
    "PyTaskMetadata",
    "PyFlowBuilder",
    "PyWorkflow",
    "PyWorkflowEngine",
    "PyWorkflowStatus",
    "PyInMemoryBackend",
    "PyPostgresBackend",
    "PyDurableEngine",
    "PyWorker",
    "PyWorkerHandle",
    "WorkflowError",
    "TaskError",
    "BackendError",
]

ENGINE_DOC = (
    "Python-exposed workflow engine.\n\n"
    "The Korvel native core drives all execution. "
    "Python provides task implementations via `run()`."
)

IN_MEMORY_DOC = (
    "Python-exposed in-memory persistence backend.\n\n"
    "Stores workflow snapshots in memory. Suitable for testing and development."
)

POSTGRES_DOC = (
    "Python-exposed `PostgreSQL` persistence backend.\n\n"
    "Connects to a `PostgreSQL` database and stores workflow snapshots durably.\n"
    "Runs migrations automatically on first connect."
)

WORKER_DOC = (
    "Distributed workflow worker.\n\n"
    "Polls a backend for available tasks, claims them, and executes them\n"
    "using registered Python task functions.\n\n"
    "Args:\n"
    "    `worker_id`: Unique identifier for this worker node\n"
    "    backend: Either `InMemoryBackend()` or `PostgresBackend(url)`\n"
    "    `poll_interval_secs`: Seconds between polls (default: 5.0)\n"
    "    `claim_ttl_secs`: Task claim TTL in seconds (default: 300.0; at\n"
    "        least 0.1, the claim being extended at half of it)"
)

DURABLE_DOC_HEAD = "Durable workflow engine with checkpointing, cancellation, and resume.\n\n"
DURABLE_DOC_TAIL = (
    "\nPython provides task implementations via a callback dictionary.\n\n"
    "Accepts either `InMemoryBackend` or `PostgresBackend`."
)

# (class name, text signature or None for "no constructor", documentation)
CLASS_RECORDS = [
    (
        "PyRetryPolicy",
        "(max_retries=2, initial_delay_secs=1.0, backoff_multiplier=2.0)",
        "Python-exposed retry policy.",
    ),
    (
        "PyTaskMetadata",
        "(display_name=None, description=None, timeout_secs=None, retries=None, tags=None)",
        "Python-exposed task metadata.",
    ),
    ("PyFlowBuilder", "(name)", "Python-exposed workflow builder."),
    ("PyWorkflow", None, "A Python-exposed workflow."),
    ("PyWorkflowEngine", "()", ENGINE_DOC),
    ("PyWorkflowStatus", None, "Python-exposed workflow status."),
    ("PyInMemoryBackend", "()", IN_MEMORY_DOC),
    ("PyPostgresBackend", "(url)", POSTGRES_DOC),
    ("PyDurableEngine", "(backend, claim_ttl_secs=300.0)", None),  # test_durable_engine_doc
    (
        "PyWorker",
        "(worker_id, backend, poll_interval_secs=5.0, claim_ttl_secs=300.0)",
        WORKER_DOC,
    ),
    ("PyWorkerHandle", None, "Handle for controlling a running worker."),
]

# What both unpause methods say of the pause requests they withdraw.
UNPAUSE_MORE = (
    "\n\nAny pending pause request of the workflow is withdrawn as well, so a pause asked for\n"
    "before this call never lands after it; a pending cancel request stays. Of a workflow in\n"
    "progress whose pause request is still pending (its task is running), the pause request\n"
    "is taken back instead. Raises BackendError for any other workflow that is not paused."
)

METHOD_RECORDS = [
    ("PyFlowBuilder", "then", "($self, task_id, metadata=None)", "Add a sequential task."),
    ("PyFlowBuilder", "delay", "($self, delay_id, seconds)", "Add a durable delay."),
    (
        "PyFlowBuilder",
        "wait_for_signal",
        "($self, signal_id, signal_name, timeout_secs=None)",
        "Wait for an external signal before continuing.",
    ),
    (
        "PyFlowBuilder",
        "add_fork",
        "($self, branches, join_id, join_metadata=None)",
        "Add a fork with branches (each branch is a chain of tasks) and a join.",
    ),
    ("PyFlowBuilder", "build", "($self)", "Build the workflow."),
    ("PyWorkflowStatus", "is_completed", "($self)", None),
    (
        "PyDurableEngine",
        "run",
        "($self, workflow, instance_id, input, task_registry)",
        "Run a workflow to completion with checkpointing.",
    ),
    (
        "PyDurableEngine",
        "resume",
        "($self, workflow, instance_id, task_registry)",
        "Resume a workflow from a saved checkpoint.",
    ),
    (
        "PyDurableEngine",
        "pause",
        "($self, instance_id, reason=None, paused_by=None)",
        "Request pausing of a running workflow.",
    ),
    (
        "PyDurableEngine",
        "cancel",
        "($self, instance_id, reason=None, cancelled_by=None)",
        "Request cancellation of a running workflow.",
    ),
    (
        "PyDurableEngine",
        "unpause",
        "($self, instance_id)",
        "Unpause a paused workflow so it can be resumed." + UNPAUSE_MORE,
    ),
    ("PyWorkflowStatus", "is_awaiting_signal", "($self)", None),
    ("PyWorkerHandle", "shutdown", "($self)", "Request a graceful shutdown."),
    (
        "PyWorkerHandle",
        "join",
        "($self)",
        "Wait for the worker to finish. Releases the GIL while waiting.\n\n"
        "This only waits \u2014 call [`shutdown`] first to request a graceful stop.",
    ),
    (
        "PyWorkerHandle",
        "cancel_workflow",
        "($self, instance_id, reason=None, cancelled_by=None)",
        "Request cancellation of a workflow.\n\n"
        "Stores a cancel signal in the backend. The worker picks it up\n"
        "at the next task boundary.",
    ),
    (
        "PyWorkerHandle",
        "pause_workflow",
        "($self, instance_id, reason=None, paused_by=None)",
        "Request pausing of a workflow.",
    ),
    (
        "PyWorkerHandle",
        "unpause_workflow",
        "($self, instance_id)",
        "Unpause a paused workflow." + UNPAUSE_MORE,
    ),
    (
        "PyWorkerHandle",
        "send_signal",
        "($self, instance_id, signal_name, payload)",
        "Send an external signal to a workflow.",
    ),
]


def test_module_identity_and_all():
    assert korvel.__name__ == "_korvel"
    assert korvel.__doc__ == "Python module for Korvel workflow library."
    assert korvel.__all__ == REGISTERED
    own = {n for n in vars(korvel) if not n.startswith("__")}
    assert own == set(REGISTERED)
    for name in REGISTERED:
        assert isinstance(getattr(korvel, name), type)


@pytest.mark.parametrize("name, signature, doc", CLASS_RECORDS)
def test_class_records(name, signature, doc):
    cls = getattr(korvel, name)
    assert cls.__name__ == name
    assert cls.__module__ == "builtins"
    if doc is not None:
        assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if signature is None:
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("cls, method, signature, doc", METHOD_RECORDS)
def test_method_records(cls, method, signature, doc):
    function = getattr(getattr(korvel, cls), method)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


def test_durable_engine_doc():
    # Two fixed lines around one line of free wording about the checkpointing runtime.
    doc = korvel.PyDurableEngine.__doc__
    assert doc.startswith(DURABLE_DOC_HEAD) and doc.endswith(DURABLE_DOC_TAIL)
    middle = doc[len(DURABLE_DOC_HEAD) : -len(DURABLE_DOC_TAIL)]
    assert "\n" not in middle and "checkpointing runtime persists" in middle


def test_send_signal_doc():
    doc = korvel.PyDurableEngine.send_signal.__doc__
    assert korvel.PyDurableEngine.send_signal.__text_signature__ == (
        "($self, instance_id, signal_name, payload)"
    )
    assert doc.startswith("Send an external signal (event) to a workflow instance.\n")
    assert "first-in, first-out" in doc and "oldest buffered event" in doc


def test_status_attribute_docs():
    status = korvel.PyWorkflowStatus
    assert status.wake_at.__doc__ == (
        "ISO-8601 wake-up timestamp for `waiting` and `awaiting_signal` statuses."
    )
    assert status.delay_id.__doc__ == "Delay step identifier (present when status is `waiting`)."
    assert status.signal_id.__doc__ == (
        "Signal step identifier (present when status is `awaiting_signal`)."
    )
    assert status.signal_name.__doc__ == "Signal name (present when status is `awaiting_signal`)."
    assert status.error.__doc__ is None


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("WorkflowError", RuntimeError, "Base exception for Korvel workflow errors."),
        ("TaskError", korvel.WorkflowError, "A task failed during execution."),
        ("BackendError", korvel.WorkflowError, "A persistence backend operation failed."),
    ],
)
def test_exception_types(name, base, doc):
    exc = getattr(korvel, name)
    assert exc.__module__ == "_korvel"
    assert exc.__name__ == name
    assert exc.__bases__ == (base,)
    assert exc.__doc__ == doc
    assert str(exc("boom")) == "boom"
    with pytest.raises(RuntimeError):
        raise exc("caught as RuntimeError")


def test_class_attributes_are_immutable():
    with pytest.raises(TypeError):
        korvel.PyFlowBuilder.then = None


def test_reimport_shares_classes_and_exceptions():
    first = sys.modules.pop("_korvel")
    try:
        second = importlib.import_module("_korvel")
        assert second is not first
        assert second.PyWorkflow is first.PyWorkflow
        assert second.WorkflowError is first.WorkflowError
        assert second.__all__ == REGISTERED
        with pytest.raises(first.TaskError):
            raise second.TaskError("x")
    finally:
        sys.modules["_korvel"] = first


def _subinterpreter_import_error():
    """Imports _korvel in a fresh sub-interpreter; returns the ImportError text or None."""
    read_end, write_end = os.pipe()
    code = (
        "import os, sys\n"
        f"sys.path[:0] = {sys.path!r}\n"
        "try:\n"
        "    import _korvel\n"
        "    message = 'imported'\n"
        "except ImportError as exc:\n"
        "    message = 'ImportError: ' + str(exc)\n"
        f"os.write({write_end}, message.encode())\n"
    )
    try:
        try:
            import _xxsubinterpreters as subinterpreters

            interp = subinterpreters.create()
            try:
                subinterpreters.run_string(interp, code)
            finally:
                subinterpreters.destroy(interp)
        except ImportError:
            try:
                import _testcapi
            except ImportError:
                pytest.skip("no way to run a sub-interpreter on this interpreter")
            _testcapi.run_in_subinterp(code)
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        return pipe.read().decode()


def test_import_in_subinterpreter_is_refused():
    message = _subinterpreter_import_error()
    assert message.startswith("ImportError: _korvel cannot be imported in a sub-interpreter")
    # The main interpreter's module keeps working afterwards.
    from conftest import chain

    assert korvel.PyWorkflowEngine().run(chain("a"), 1, {"a": lambda x: x + 1}) == 2
