"""Durable engine cost per task across chain lengths, against the in-process engine.

Runs chains of 10, 100, 1,000 and 3,000 tasks with PyDurableEngine on the in-memory store (a
snapshot saved after every step, pending requests checked before and after every task) and, as
the reference, with PyWorkflowEngine (no store) on the same chain and registry. Batches of the two
engines alternate, so both see the same machine; each figure is the best of several batches of
about BATCH_TASKS tasks, timed in process CPU time (the benchmark is single-threaded, so this is
its cost per task, unaffected by other load on a shared machine). Prints microseconds per task for
each engine and two ratios:

  - durable speed / in-process speed at each length (reference: at least 0.67 at 100 tasks);
  - durable cost per task at each length / at 10 tasks (reference: at most 1.3 at 3,000 tasks),
    which stays flat when a save costs what changed rather than what is already stored.

Informational: it never fails on speed.
"""

import time

from _korvel import PyDurableEngine, PyFlowBuilder, PyInMemoryBackend, PyWorkflowEngine

LENGTHS = (10, 100, 1_000, 3_000)
BATCH_TASKS = 6_000
REPEATS = 7


def step(value):
    return {"n": value["n"] + 1, "tag": value["tag"]}


def build_chain(tasks):
    builder = PyFlowBuilder("chain")
    for i in range(tasks):
        builder.then(f"t{i}")
    return builder.build()


def measure(tasks):
    """(durable, in-process) best microseconds per task for a chain of `tasks` tasks."""
    workflow = build_chain(tasks)
    registry = {f"t{i}": step for i in range(tasks)}
    initial = {"n": 0, "tag": "bench"}
    expected = {"n": tasks, "tag": "bench"}
    runs = max(1, BATCH_TASKS // tasks)
    durable = PyDurableEngine(PyInMemoryBackend())
    in_process = PyWorkflowEngine()

    def durable_batch():
        for i in range(runs):
            status = durable.run(workflow, f"chain-{i}", initial, registry)
            assert status.status == "completed" and status.output == expected, status

    def in_process_batch():
        for _ in range(runs):
            assert in_process.run(workflow, initial, registry) == expected

    best = {durable_batch: float("inf"), in_process_batch: float("inf")}
    for _ in range(REPEATS):
        for batch in best:
            started = time.process_time()
            batch()
            best[batch] = min(best[batch], (time.process_time() - started) / (runs * tasks))
    return best[durable_batch] * 1e6, best[in_process_batch] * 1e6


def main():
    results = {tasks: measure(tasks) for tasks in LENGTHS}
    base = results[LENGTHS[0]][0]
    print(f"{'tasks':>6} {'durable us/task':>16} {'in-process us/task':>19} "
          f"{'durable/in-process speed':>25} {'durable cost vs 10 tasks':>25}")
    for tasks, (durable, in_process) in results.items():
        print(f"{tasks:>6,} {durable:>16.2f} {in_process:>19.2f} {in_process / durable:>25.2f} "
              f"{durable / base:>25.2f}")
    durable_100, in_process_100 = results[100]
    print(f"durable speed / in-process speed, 100 tasks: {in_process_100 / durable_100:.2f} "
          f"(reference: at least 0.67)")
    print(f"durable cost per task, 3,000 tasks / 10 tasks: {results[3_000][0] / base:.2f} "
          f"(reference: at most 1.3)")


if __name__ == "__main__":
    main()
