"""Durable engine throughput on a 100-task chain, against the in-process engine.

Runs a chain of 100 tasks with PyDurableEngine on the in-memory store (a snapshot saved after
every step, pending requests checked before and after every task) and, as the reference, with
PyWorkflowEngine (no store) on the same chain and registry. Each measurement is the best of
several repetitions of RUNS runs; prints tasks per second for each engine and the ratio
in-process / durable (how many times slower the durable run is). Informational: it never fails
on speed.
"""

import time

from _korvel import PyDurableEngine, PyFlowBuilder, PyInMemoryBackend, PyWorkflowEngine

TASKS = 100
RUNS = 20
REPEATS = 5


def step(value):
    return {"n": value["n"] + 1, "tag": value["tag"]}


def build_chain():
    builder = PyFlowBuilder("chain")
    for i in range(TASKS):
        builder.then(f"t{i}")
    return builder.build()


def best_rate(run_once):
    """Best tasks-per-second over REPEATS batches of RUNS runs."""
    best = 0.0
    for _ in range(REPEATS):
        started = time.perf_counter()
        for i in range(RUNS):
            run_once(i)
        elapsed = time.perf_counter() - started
        best = max(best, TASKS * RUNS / elapsed)
    return best


def main():
    workflow = build_chain()
    registry = {f"t{i}": step for i in range(TASKS)}
    initial = {"n": 0, "tag": "bench"}
    expected = {"n": TASKS, "tag": "bench"}

    durable = PyDurableEngine(PyInMemoryBackend())
    in_process = PyWorkflowEngine()

    def durable_run(i):
        status = durable.run(workflow, f"chain-{i}", initial, registry)
        assert status.status == "completed" and status.output == expected, status

    def in_process_run(_):
        assert in_process.run(workflow, initial, registry) == expected

    durable_rate = best_rate(durable_run)
    in_process_rate = best_rate(in_process_run)

    print(f"durable engine, in-memory store, {TASKS}-task chain: {durable_rate:12,.0f} tasks/s "
          f"({1e6 / durable_rate:.2f} us/task)")
    print(f"reference: in-process engine, same chain:        {in_process_rate:12,.0f} tasks/s "
          f"({1e6 / in_process_rate:.2f} us/task)")
    print(f"ratio in-process / durable: {in_process_rate / durable_rate:.2f}")


if __name__ == "__main__":
    main()
