"""Memory stability of in-process runs.

Runs a small workflow 10,000 times: a fork whose second branch fails once per run and is retried
(retry delay 0), a join, and a final task. Resident memory is read from /proc/self/statm after run
1,000 (once allocator pools and caches have settled) and after run 10,000; the growth between the
two must be flat. Reference: 0 bytes; the script fails when growth exceeds 1 MiB.
"""

import gc
import os
import sys

from _korvel import PyFlowBuilder, PyRetryPolicy, PyTaskMetadata, PyWorkflowEngine

RUNS = 10_000
WARMUP = 1_000
LIMIT_BYTES = 1 << 20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class FailsEveryOtherCall:
    """Fails on the first attempt of each run and succeeds on the retry."""

    def __init__(self):
        self.calls = 0

    def __call__(self, value):
        self.calls += 1
        if self.calls % 2 == 1:
            raise RuntimeError("transient failure %d" % self.calls)
        return {"flaky": value["n"]}


def build():
    builder = PyFlowBuilder("leak")
    builder.then("start")
    retry = PyTaskMetadata(retries=PyRetryPolicy(max_retries=1, initial_delay_secs=0.0))
    builder.add_fork([[("left", None)], [("flaky", retry)]], "join")
    builder.then("finish")
    return builder.build()


def main():
    if not os.path.exists("/proc/self/statm"):
        print("inprocess_leak: /proc/self/statm not available, skipped")
        return 0
    workflow = build()
    registry = {
        "start": lambda value: {"n": value, "payload": "x" * 256},
        "left": lambda value: {"left": value["payload"]},
        "flaky": FailsEveryOtherCall(),
        "join": lambda joined: [joined["left"]["left"][:4], joined["flaky"]["flaky"]],
        "finish": lambda value: value,
    }
    engine = PyWorkflowEngine()
    baseline = None
    for run in range(1, RUNS + 1):
        result = engine.run(workflow, run, registry)
        assert result == ["xxxx", run], result
        if run == WARMUP:
            gc.collect()
            baseline = resident_bytes()
    gc.collect()
    growth = resident_bytes() - baseline
    print(f"resident memory growth from run {WARMUP:,} to run {RUNS:,}: {growth / 1024:.1f} KiB "
          f"(reference: 0 KiB, limit {LIMIT_BYTES // 1024} KiB)")
    return 0 if growth <= LIMIT_BYTES else 1


if __name__ == "__main__":
    sys.exit(main())
