"""Durable engine throughput with 4 Python threads against 1, on one shared in-memory store.

Each thread owns a PyDurableEngine on the same PyInMemoryBackend and runs a 100-task chain RUNS
times under its own instance ids. The tasks hold the interpreter lock, so 4 threads cannot run
them faster than 1; what the figure shows is whether the engine and the store add a convoy on
top (threads queueing behind each other for the lock, or for a store lock, on every task). The
reference is the in-process engine, which holds the lock for its whole run, measured the same
way: what 4 threads cost there is the price of the lock itself (CPython hands it to a waiting
thread every 5 ms, to a core whose caches are cold, and on a busy machine that thread may wait
to be scheduled).

Batches alternate (engine, thread count) and each figure is the best of REPEATS batches, in
wall-clock tasks per second. Prints, for each engine, both rates, the ratio 4 threads / 1 thread
(reference: at least 1.0, or what the in-process engine reaches) and, for 4 threads, the process
CPU time over the wall time: 1.0 when exactly one thread is always running; a convoy shows as
less throughput for more CPU time (threads burning it to hand the lock over). On a shared machine
single batches vary by 10-30% either way. Informational: it never fails on speed.
"""

import threading
import time

from _korvel import PyDurableEngine, PyFlowBuilder, PyInMemoryBackend, PyWorkflowEngine

TASKS = 100
RUNS = 60
REPEATS = 7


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
    durable = [PyDurableEngine(store) for _ in range(4)]
    in_process = [PyWorkflowEngine() for _ in range(4)]
    failures = []
    batch = [0]

    def drive_durable(index):
        for run in range(RUNS):
            status = durable[index].run(workflow, f"b{batch[0]}-t{index}-r{run}", initial, registry)
            if status.status != "completed" or status.output != expected:
                failures.append(status)

    def drive_in_process(index):
        for _ in range(RUNS):
            output = in_process[index].run(workflow, initial, registry)
            if output != expected:
                failures.append(output)

    def rate(drive, threads):
        """(tasks per second, process CPU time / wall time) of one batch."""
        batch[0] += 1
        workers = [threading.Thread(target=drive, args=(i,)) for i in range(threads)]
        started, cpu_started = time.perf_counter(), time.process_time()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        wall = time.perf_counter() - started
        return threads * RUNS * TASKS / wall, (time.process_time() - cpu_started) / wall

    engines = {"durable engine": drive_durable, "reference: in-process engine": drive_in_process}
    best = {(name, threads): (0.0, 0.0) for name in engines for threads in (1, 4)}
    for _ in range(REPEATS):
        for name, threads in best:
            best[name, threads] = max(best[name, threads], rate(engines[name], threads))
    assert not failures, failures[0]
    for name in engines:
        one, four = best[name, 1], best[name, 4]
        print(f"{name}: 1 thread {one[0]:10,.0f} tasks/s, 4 threads {four[0]:10,.0f} tasks/s "
              f"(CPU time / wall time {four[1]:.2f}), ratio 4 / 1: {four[0] / one[0]:.2f}")
    print("durable: each thread its own engine, one shared store; reference ratio: at least 1.0")


if __name__ == "__main__":
    main()
