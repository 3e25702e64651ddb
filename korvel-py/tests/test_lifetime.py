"""Dropping what a worker or an engine was made from, in any order, never crashes the process.

A worker started from a store object runs on after the store object, the worker object and its
handle are gone, and the interpreter's exit stops it. Each order runs in a child interpreter of
its own, since a fault here ends the whole process; the child must exit 0 with nothing on stderr.
"""

import subprocess
import sys
import textwrap

import pytest

# Long enough never to pass during a test; only turns a hang into a failure.
LIMIT = 60

PRELUDE = textwrap.dedent(
    """
    import gc, sys
    import _korvel as korvel

    def make_store():
        if sys.argv[1] == "in_memory":
            return korvel.PyInMemoryBackend()
        return korvel.PyPostgresBackend(sys.argv[1])

    def answers(handle):
        # The worker's own store serves it: a request for an unknown instance reaches the store.
        try:
            handle.pause_workflow("nobody")
        except korvel.BackendError as error:
            assert str(error) == "Snapshot not found: nobody", error
        else:
            raise AssertionError("no error")

    builder = korvel.PyFlowBuilder("w")
    builder.then("a")
    workflow = builder.build()
    """
)

ORDERS = {
    # The store object and the worker object go at once; the thread outlives both.
    "store and worker first, then join": """
        handle = korvel.PyWorker("w1", make_store(), poll_interval_secs=0.5).start([])
        gc.collect()
        answers(handle)
        handle.shutdown(); handle.join()
    """,
    # The store object and the engine go while the worker runs; the exit stops the worker.
    "store gone, worker running at exit": """
        store = make_store()
        engine = korvel.PyDurableEngine(store)
        worker = korvel.PyWorker("w1", store, poll_interval_secs=0.5)
        handle = worker.start([])
        assert engine.run(workflow, "i", 1, {"a": lambda x: x + 1}).output == 2
        del store, worker, engine
        gc.collect()
        answers(handle)
    """,
    # The handle goes, the store stays; the exit stops the detached worker.
    "handle gone, store kept at exit": """
        store = make_store()
        handle = korvel.PyWorker("w1", store, poll_interval_secs=0.5).start([])
        answers(handle)
        del handle
        gc.collect()
        engine = korvel.PyDurableEngine(store)
        assert engine.run(workflow, "i", 1, {"a": lambda x: x + 1}).output == 2
        del engine
    """,
}


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", ["in_memory", "postgres"])
def test_drop_order_never_crashes(request, kind, order):
    target = "in_memory" if kind == "in_memory" else request.getfixturevalue("database_url")
    script = PRELUDE + textwrap.dedent(ORDERS[order])
    done = subprocess.run([sys.executable, "-c", script, target], capture_output=True, text=True,
                          timeout=LIMIT)
    assert (done.returncode, done.stderr) == (0, "")
