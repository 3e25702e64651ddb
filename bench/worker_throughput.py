"""Pooled worker throughput on PostgreSQL with 1, 2 and 4 worker processes.

Each round uses a fresh database holding INSTANCES instances of a TASKS-task chain (after a zero
delay, so that a durable run parks them for the workers). The worker processes connect first and
wait at a barrier; the clock starts when all of them are released and stops when every instance
is completed. Prints tasks per second for each process count, the scaling factor against one
process (goal: 4 processes at least 3x one), and, as the reference, the durable engine running
the same chains one after another on the same store. Informational: it never fails on speed.

Needs a PostgreSQL server: KORVEL_TEST_DATABASE_URL, or else a throwaway one that
scripts/pg-server starts for the length of the run.
"""

import os
import subprocess
import sys
import textwrap
import time
import urllib.parse

from _korvel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend

INSTANCES = 100
TASKS = 10
PROCESS_COUNTS = [1, 2, 4]
POLL_SECS = 0.001
# 4 processes on a quiet 8-core machine, one statement per round trip, each parsed and planned
# anew; the goal for the pipelined, prepared statements is GOAL_GAIN times that.
BEFORE_4_PROCESSES = 443
GOAL_GAIN = 2.0

WORKER_PROCESS = textwrap.dedent(
    """
    import sys
    from _korvel import PyFlowBuilder, PyPostgresBackend, PyWorker
    url, worker_id, tasks, poll = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    builder = PyFlowBuilder("chain")
    builder.delay("start", 0)
    for i in range(tasks):
        builder.then(f"t{i}")
    registry = {f"t{i}": (lambda value: value + 1) for i in range(tasks)}
    worker = PyWorker(worker_id, PyPostgresBackend(url), poll_interval_secs=poll)
    print("ready", flush=True)
    sys.stdin.readline()  # the barrier
    handle = worker.start([(builder.build(), registry)])
    sys.stdin.readline()  # until the round is over
    handle.shutdown()
    handle.join()
    """
)


def chain(with_start):
    builder = PyFlowBuilder("chain")
    if with_start:
        builder.delay("start", 0)
    for i in range(TASKS):
        builder.then(f"t{i}")
    return builder.build()


def psql(url, sql):
    done = subprocess.run(["psql", "-X", "-q", "-t", "-A", "-d", url, "-c", sql], check=True,
                          capture_output=True, text=True, timeout=60)
    return done.stdout.strip()


def fresh_database(server_url, name):
    psql(server_url, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    psql(server_url, f"CREATE DATABASE {name}")
    return urllib.parse.urlsplit(server_url)._replace(path="/" + name).geturl()


def worker_round(server_url, processes):
    url = fresh_database(server_url, f"korvel_bench_workers_{processes}")
    durable = PyDurableEngine(PyPostgresBackend(url))
    workflow = chain(with_start=True)
    for n in range(INSTANCES):
        assert durable.run(workflow, f"i{n}", 0, {}).status == "waiting"

    workers = [
        subprocess.Popen([sys.executable, "-c", WORKER_PROCESS, url, f"w{n}", str(TASKS),
                          str(POLL_SECS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for n in range(processes)
    ]
    try:
        for worker in workers:
            assert worker.stdout.readline() == "ready\n"
        started = time.perf_counter()
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        done_sql = "SELECT count(*) FROM korvel_workflow_snapshots WHERE status = 'Completed'"
        while int(psql(url, done_sql)) < INSTANCES:
            time.sleep(0.005)
        elapsed = time.perf_counter() - started
    finally:
        for worker in workers:
            worker.stdin.close()
        for worker in workers:
            worker.wait(timeout=60)
    return INSTANCES * TASKS / elapsed


def durable_reference(server_url):
    url = fresh_database(server_url, "korvel_bench_workers_durable")
    durable = PyDurableEngine(PyPostgresBackend(url))
    workflow = chain(with_start=False)
    registry = {f"t{i}": (lambda value: value + 1) for i in range(TASKS)}
    started = time.perf_counter()
    for n in range(INSTANCES):
        status = durable.run(workflow, f"i{n}", 0, registry)
        assert status.status == "completed" and status.output == TASKS, status
    return INSTANCES * TASKS / (time.perf_counter() - started)


def main():
    server_url = os.environ.get("KORVEL_TEST_DATABASE_URL")
    if not server_url:
        if os.environ.get("KORVEL_BENCH_NO_SERVER"):
            print("worker throughput: skipped, no PostgreSQL server could be started")
            return
        # Re-run under a throwaway server; without one, the run above prints that it skipped.
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                              "pg-server")
        os.environ["KORVEL_BENCH_NO_SERVER"] = "1"
        os.execv(script, [script, "run", "--", sys.executable, os.path.abspath(__file__)])

    rates = {n: worker_round(server_url, n) for n in PROCESS_COUNTS}
    for n, rate in rates.items():
        print(f"workers, PostgreSQL, {INSTANCES} x {TASKS}-task chains, {n} process(es): "
              f"{rate:9,.0f} tasks/s (x{rate / rates[1]:.2f} of one process)")
    factor = rates[4] / rates[1]
    print(f"scaling 4 processes / 1 process: {factor:.2f} (goal: at least 3.00"
          f"{', met' if factor >= 3 else ', not met'})")
    gain = rates[4] / BEFORE_4_PROCESSES
    print(f"4 processes / the {BEFORE_4_PROCESSES} tasks/s measured before statements travelled "
          f"together: {gain:.2f} (goal: at least {GOAL_GAIN:.2f}"
          f"{', met' if gain >= GOAL_GAIN else ', not met'}; the machines must compare)")
    reference = durable_reference(server_url)
    print(f"reference: durable engine, same store and chains, one after another: "
          f"{reference:9,.0f} tasks/s")


if __name__ == "__main__":
    main()
