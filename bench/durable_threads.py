"""Durable engine throughput with 4 Python threads against 1, on one shared in-memory store.

Each thread owns a PyDurableEngine on the same PyInMemoryBackend and runs a 100-task chain RUNS
times under its own instance ids. The tasks hold the interpreter lock, so 4 threads cannot run
them faster than 1; what the figure shows is whether the engine and the store add a convoy on
top (threads queueing behind each other for the lock, or for a store lock, on every task).
Batches with 1 and with 4 threads alternate and each figure is the best of REPEATS batches, in
wall-clock tasks per second. Prints both and the ratio 4 threads / 1 thread (reference: at least
1.0). Informational: it never fails on speed.
"""

import threading
import time

from _korvel import PyDurableEngine, PyFlowBuilder, PyInMemoryBackend

TASKS = 100
RUNS = 30
REPEATS = 5


def step(value):
    return {"n": value["n"] + 1, "tag": value["tag"]}


def main():
    builder = PyFlowBuilder("chain")
    for i in range(TASKS):
        builder.then(f"t{i}")
    workflow = builder.build()
    registry = {f"t{i}": step for i in range(TASKS)}
    initial = {"n": 0, "tag": "bench"}
    expected = {"n": TASKS, "tag": "bench"}
    store = PyInMemoryBackend()
    engines = [PyDurableEngine(store) for _ in range(4)]
    failures = []

    def drive(index):
        engine = engines[index]
        for run in range(RUNS):
            status = engine.run(workflow, f"thread-{index}-{run}", initial, registry)
            if status.status != "completed" or status.output != expected:
                failures.append(status)

    def rate(threads):
        workers = [threading.Thread(target=drive, args=(i,)) for i in range(threads)]
        started = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        return threads * RUNS * TASKS / (time.perf_counter() - started)

    best = {1: 0.0, 4: 0.0}
    for _ in range(REPEATS):
        for threads in best:
            best[threads] = max(best[threads], rate(threads))
    assert not failures, failures[0]
    print(f"1 thread:  {best[1]:12,.0f} tasks/s")
    print(f"4 threads: {best[4]:12,.0f} tasks/s (each its own engine, one shared store)")
    print(f"ratio 4 threads / 1 thread: {best[4] / best[1]:.2f} (reference: at least 1.0)")


if __name__ == "__main__":
    main()
