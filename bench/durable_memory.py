"""Resident memory over 10,000 durable runs on one in-memory store.

Three scenarios, each in a fresh interpreter so that none inherits another's heap:

  kept, 1 task    10,000 runs of a 1-task chain, each under a new instance id (all kept);
  kept, 50 tasks  the same with a 50-task chain: 50 times the saves, the same stored content
                  (a completed instance keeps its input and final output, not the step results);
  replaced        10,000 runs of the 50-task chain over 100 instance ids, each run replacing the
                  instance it reuses.

Resident memory is read from /proc/self/statm after run 1,000 (once allocator pools and caches
have settled) and after run 10,000. Growth must follow what is stored, not the number of saves:
the two kept scenarios should grow by about the same amount per run (reference: ratio 1.0; the
script fails above 2.0), and the replaced one should not grow (reference: 0 KiB; the script
fails above 1 MiB).
"""

import gc
import os
import subprocess
import sys

RUNS = 10_000
WARMUP = 1_000
RATIO_LIMIT = 2.0
FLAT_LIMIT_BYTES = 1 << 20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def scenario(tasks, instance_ids):
    """Runs the scenario in this process; returns the growth from run WARMUP to run RUNS."""
    from _korvel import PyDurableEngine, PyFlowBuilder, PyInMemoryBackend

    builder = PyFlowBuilder("memory")
    for i in range(tasks):
        builder.then(f"t{i}")
    workflow = builder.build()
    registry = {f"t{i}": (lambda value: {"n": value["n"] + 1, "pad": value["pad"]})
                for i in range(tasks)}
    engine = PyDurableEngine(PyInMemoryBackend())
    baseline = None
    for run in range(1, RUNS + 1):
        initial = {"n": run, "pad": "x" * 64}
        status = engine.run(workflow, f"instance-{run % instance_ids:05d}", initial, registry)
        assert status.status == "completed" and status.output["n"] == run + tasks, status
        if run == WARMUP:
            gc.collect()
            baseline = resident_bytes()
    gc.collect()
    return resident_bytes() - baseline


def measure(name, tasks, instance_ids):
    """Growth in bytes of `name`, measured in a fresh interpreter."""
    done = subprocess.run([sys.executable, __file__, str(tasks), str(instance_ids)],
                          capture_output=True, text=True, check=True)
    growth = int(done.stdout.strip())
    print(f"{name:<16} growth from run {WARMUP:,} to run {RUNS:,}: {growth / 1024:9.1f} KiB "
          f"({growth / (RUNS - WARMUP):7.1f} bytes per run)")
    return growth


def main():
    if not os.path.exists("/proc/self/statm"):
        print("durable_memory: /proc/self/statm not available, skipped")
        return 0
    kept_1 = measure("kept, 1 task", 1, RUNS + 1)
    kept_50 = measure("kept, 50 tasks", 50, RUNS + 1)
    replaced = measure("replaced", 50, 100)
    ratio = kept_50 / kept_1 if kept_1 > 0 else float("inf")
    print(f"growth ratio kept 50 tasks / kept 1 task: {ratio:.2f} "
          f"(reference: 1.0, limit {RATIO_LIMIT})")
    print(f"growth with replaced instances: {replaced / 1024:.1f} KiB "
          f"(reference: 0 KiB, limit {FLAT_LIMIT_BYTES // 1024} KiB)")
    return 0 if ratio <= RATIO_LIMIT and replaced <= FLAT_LIMIT_BYTES else 1


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(scenario(int(sys.argv[1]), int(sys.argv[2])))
    else:
        sys.exit(main())
