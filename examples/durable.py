"""Korvel durable runs: an approval workflow checkpointed into the in-memory store.

    receive_order -> settle (delay) -> approval (signal wait) -> ship

Each call of `run` or `resume` walks the workflow until it ends or parks; every step is saved in
the store, so a later `resume` (from this engine, or another one on the same store) continues
where the instance stopped, without running finished tasks again.

  order-1: parks at the delay, then at the signal wait; is signalled and completes.
  order-2: is paused while parked, stays paused on resume, is unpaused and resumed to the end.

Run after building the module:  PYTHONPATH=build/python python3 examples/durable.py
"""

import time

from _korvel import PyDurableEngine, PyFlowBuilder, PyInMemoryBackend

SETTLE_SECS = 0.2
calls = []


def receive_order(order):
    calls.append("receive_order")
    return {**order, "received": True}


def ship(approval):
    calls.append("ship")
    return f"shipped, approved by {approval['by']}"


TASKS = {"receive_order": receive_order, "ship": ship}


def build_workflow():
    builder = PyFlowBuilder("approval")
    builder.then("receive_order")
    builder.delay("settle", SETTLE_SECS)
    builder.wait_for_signal("approval", "approve")
    builder.then("ship")
    return builder.build()


def show(instance_id, step, status):
    details = {
        "waiting": lambda: f"at {status.delay_id!r} until {status.wake_at}",
        "awaiting_signal": lambda: f"at {status.signal_id!r} for signal {status.signal_name!r}",
        "paused": lambda: f"reason={status.reason!r} by={status.paused_by!r}",
        "completed": lambda: f"output={status.output!r}",
        "failed": lambda: f"error={status.error!r}",
    }.get(status.status, lambda: "")()
    print(f"{instance_id}: {step:<22} -> {status.status:<16} {details}")


def main():
    workflow = build_workflow()
    engine = PyDurableEngine(PyInMemoryBackend())
    print(f"{engine!r} on a fresh store, workflow {workflow.workflow_id!r}")

    # order-1: park at the delay, then at the signal wait; signal and finish.
    show("order-1", "run", engine.run(workflow, "order-1", {"id": 1}, TASKS))
    show("order-1", "resume (too early)", engine.resume(workflow, "order-1", TASKS))
    time.sleep(SETTLE_SECS + 0.05)
    show("order-1", "resume (after delay)", engine.resume(workflow, "order-1", TASKS))
    engine.send_signal("order-1", "approve", {"by": "alice"})
    print("order-1: send_signal('approve')")
    show("order-1", "resume (signalled)", engine.resume(workflow, "order-1", TASKS))

    # order-2: paused while parked at the delay.
    show("order-2", "run", engine.run(workflow, "order-2", {"id": 2}, TASKS))
    engine.pause("order-2", reason="stock check", paused_by="ops")
    print("order-2: pause requested")
    show("order-2", "resume", engine.resume(workflow, "order-2", TASKS))
    time.sleep(SETTLE_SECS + 0.05)
    show("order-2", "resume (still paused)", engine.resume(workflow, "order-2", TASKS))
    engine.unpause("order-2")
    print("order-2: unpaused")
    engine.send_signal("order-2", "approve", {"by": "bob"})
    print("order-2: send_signal('approve')")
    show("order-2", "resume", engine.resume(workflow, "order-2", TASKS))

    # Finished tasks are never run again on resume: each order ran each task once.
    print(f"task calls: {calls}")


if __name__ == "__main__":
    main()
