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

With KORVEL_BENCH_REFERENCE=DIR, DIR holding another build of the `_korvel` module (an older one,
say), the durable engine's batches run with both builds, each in a process of its own with its own
store (serve_batches), alternating with the other batches, and the ratios this build / the
reference at 1 and 4 threads follow. KORVEL_BENCH_REPEATS sets the batches per figure (default 7;
more give steadier ratios on a busy machine).
"""

import os
import subprocess
import sys
import threading
import time

import _korvel
from _korvel import PyDurableEngine, PyFlowBuilder, PyInMemoryBackend, PyWorkflowEngine

TASKS = 100
RUNS = 60
REPEATS = int(os.environ.get("KORVEL_BENCH_REPEATS", "7"))


def step(value):
    return {"n": value["n"] + 1, "tag": value["tag"]}


INITIAL = {"n": 0, "tag": "bench"}
EXPECTED = {"n": TASKS, "tag": "bench"}


class Engines:
    """A store shared by 4 durable engines, and 4 in-process engines, running batches of the
    chain (`rate`)."""

    def __init__(self):
        builder = PyFlowBuilder("chain")
        for i in range(TASKS):
            builder.then(f"t{i}")
        self.workflow = builder.build()
        self.registry = {f"t{i}": step for i in range(TASKS)}
        self.store = PyInMemoryBackend()
        self.durable = [PyDurableEngine(self.store) for _ in range(4)]
        self.in_process = [PyWorkflowEngine() for _ in range(4)]
        self.failures = []
        self.batch = 0

    def drive_durable(self, index):
        for run in range(RUNS):
            status = self.durable[index].run(self.workflow, f"b{self.batch}-t{index}-r{run}",
                                             INITIAL, self.registry)
            if status.status != "completed" or status.output != EXPECTED:
                self.failures.append(status)

    def drive_in_process(self, index):
        for _ in range(RUNS):
            output = self.in_process[index].run(self.workflow, INITIAL, self.registry)
            if output != EXPECTED:
                self.failures.append(output)

    def rate(self, durable, threads):
        """(tasks per second, process CPU time / wall time) of one batch."""
        self.batch += 1
        drive = self.drive_durable if durable else self.drive_in_process
        workers = [threading.Thread(target=drive, args=(i,)) for i in range(threads)]
        started, cpu_started = time.perf_counter(), time.process_time()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        wall = time.perf_counter() - started
        assert not self.failures, self.failures[0]
        return threads * RUNS * TASKS / wall, (time.process_time() - cpu_started) / wall


class BatchProcess:
    """This script in a process of its own (serve_batches), running durable batches with the
    `_korvel` module found in the directory `path`: so that two builds are measured in one run."""

    def __init__(self, path):
        self.child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--batches"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      env=dict(os.environ, PYTHONPATH=path))

    def rate(self, durable, threads):
        assert durable
        self.child.stdin.write(f"{threads}\n")
        self.child.stdin.flush()
        answer = self.child.stdout.readline()
        if not answer:
            raise RuntimeError(f"the batch process ended (status {self.child.wait()})")
        rate, cpu = answer.split()
        return float(rate), float(cpu)

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def serve_batches():
    """The batch process: for each line "THREADS", one durable batch; answers its rate and CPU
    time / wall time."""
    engines = Engines()
    while line := sys.stdin.readline():
        rate, cpu = engines.rate(True, int(line))
        print(rate, cpu, flush=True)


def main():
    reference = os.environ.get("KORVEL_BENCH_REFERENCE")
    here = Engines()
    # name: (runner, durable)
    kinds = {}
    processes = []
    if reference:
        processes = [BatchProcess(os.path.dirname(_korvel.__file__)),
                     BatchProcess(os.path.abspath(reference))]
        kinds["durable engine"] = (processes[0], True)
        kinds["durable engine, reference build"] = (processes[1], True)
    else:
        kinds["durable engine"] = (here, True)
    kinds["reference: in-process engine"] = (here, False)
    best = {(name, threads): (0.0, 0.0) for name in kinds for threads in (1, 4)}
    try:
        for _ in range(REPEATS):
            for name, threads in best:
                runner, durable = kinds[name]
                best[name, threads] = max(best[name, threads], runner.rate(durable, threads))
    finally:
        for process in processes:
            process.close()
    for name in kinds:
        one, four = best[name, 1], best[name, 4]
        print(f"{name}: 1 thread {one[0]:10,.0f} tasks/s, 4 threads {four[0]:10,.0f} tasks/s "
              f"(CPU time / wall time {four[1]:.2f}), ratio 4 / 1: {four[0] / one[0]:.2f}")
    print("durable: each thread its own engine, one shared store; reference ratio: at least 1.0")
    if reference:
        print(f"reference build: {reference}, each build in a process of its own")
        for threads in (1, 4):
            new, old = best["durable engine", threads], best["durable engine, reference build",
                                                             threads]
            print(f"this build / reference build, {threads} thread{'s' if threads > 1 else ''}: "
                  f"{new[0] / old[0]:.3f}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--batches"]:
        serve_batches()
    else:
        main()
