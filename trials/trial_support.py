"""What the reliability trials share: a database of their own, side-effect logs, child processes,
the in-process reference run and the figures each trial prints.

A trial is a script that drives Korvel through faults (killed processes, a restarted server) and
then checks, from records kept outside the engine, that nothing was lost and that no completed
step ran again. Every task of a trial workflow writes a line to a log file of its own process
before it starts and after it returns (`EffectLog`); a process killed with SIGKILL keeps every
line it wrote, since each is a single write(2) on a file opened for appending.

The server comes from KORVEL_TEST_DATABASE_URL (trials/run starts one); each trial makes a
database of its own on it and drops it at the end.
"""

import argparse
import concurrent.futures
import glob
import json
import os
import subprocess
import sys
import time
import urllib.parse
from datetime import datetime

import _korvel as korvel

TRIALS_DIR = os.path.dirname(os.path.abspath(__file__))


# ---- figures and verdict -------------------------------------------------------------------


class Verdict:
    """Collects a trial's failures and figures; `finish` prints them and gives the exit status."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.figures = {}
        self.started = time.monotonic()

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def figure(self, key, value):
        self.figures[key] = value

    def finish(self):
        self.figures["seconds"] = round(time.monotonic() - self.started, 1)
        shown = ", ".join(f"{key} {value}" for key, value in self.figures.items())
        print(f"{self.name}: {shown}", flush=True)
        for message in self.failures[:20]:
            print(f"{self.name}: FAILED: {message}", file=sys.stderr, flush=True)
        if len(self.failures) > 20:
            print(f"{self.name}: ... and {len(self.failures) - 20} more failures", file=sys.stderr)
        print(f"{self.name}: {'FAILED' if self.failures else 'passed'}", flush=True)
        return 1 if self.failures else 0


def parse_args(description, rounds, short_rounds, extra=None):
    """The command line every trial takes: --short (the few-rounds form run by `make test`),
    --rounds N, and the hidden child-process arguments a trial adds with `extra`."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--short", action="store_true", help="a few rounds, for `make test`")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--seed", type=int, default=None)
    if extra:
        extra(parser)
    args = parser.parse_args()
    if args.rounds is None:
        args.rounds = short_rounds if args.short else rounds
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    return args


# ---- the database --------------------------------------------------------------------------


def server_url():
    url = os.environ.get("KORVEL_TEST_DATABASE_URL")
    if not url:
        sys.exit("KORVEL_TEST_DATABASE_URL is not set (run the trials through trials/run)")
    return url


def _with_database(url, name):
    return urllib.parse.urlsplit(url)._replace(path="/" + name).geturl()


def psql(url, sql):
    """Runs `sql`; returns the rows of its last statement as lists of strings (NULL as None)."""
    done = subprocess.run(
        ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-F", "\x1f", "-R", "\x1e",
         "-P", "null=\x1d", "-d", url, "-c", sql],
        check=True, capture_output=True, text=True, timeout=120)
    rows = [row for row in done.stdout.rstrip("\n").split("\x1e") if row.strip("\n")]
    return [[None if field == "\x1d" else field for field in row.strip("\n").split("\x1f")]
            for row in rows]


class Database:
    """A fresh database on the trial server, dropped on exit unless KORVEL_TRIALS_KEEP is set."""

    def __init__(self, name):
        self.server = server_url()
        self.name = f"korvel_trial_{name}_{os.getpid()}"
        psql(self.server, f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        psql(self.server, f"CREATE DATABASE {self.name}")
        self.url = _with_database(self.server, self.name)

    def query(self, sql):
        return psql(self.url, sql)

    def drop(self):
        if os.environ.get("KORVEL_TRIALS_KEEP"):
            print(f"kept database {self.name}")
            return
        psql(self.server, f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.drop()

    def snapshots(self):
        """instance id -> (status, snapshot document) of every stored instance."""
        rows = self.query("SELECT instance_id, status, convert_from(data, 'UTF8') "
                          "FROM korvel_workflow_snapshots")
        return {row[0]: (row[1], json.loads(row[2])) for row in rows}

    def history_gaps(self):
        """Instances whose history versions are not exactly 1, 2, ..., n."""
        rows = self.query("SELECT instance_id, array_agg(version ORDER BY version)::text "
                          "FROM korvel_workflow_snapshot_history GROUP BY instance_id")
        gaps = {}
        for instance_id, versions in rows:
            numbers = [int(v) for v in versions.strip("{}").split(",")]
            if numbers != list(range(1, len(numbers) + 1)):
                gaps[instance_id] = numbers
        return gaps


def stored_task_ids(document):
    """The tasks whose results a stored snapshot holds (all of them once it completed)."""
    state = document["state"]
    if "InProgress" in state:
        return set(state["InProgress"]["completed_tasks"])
    return None  # finished: every task's result is behind it


# ---- side effects --------------------------------------------------------------------------


class EffectLog:
    """This process's side-effect file in `directory`: one JSON line per event."""

    def __init__(self, directory, label):
        os.makedirs(directory, exist_ok=True)
        self.path = os.path.join(directory, f"{label}-{os.getpid()}.log")
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.label = label

    def record(self, event, instance, task, **extra):
        line = json.dumps({"event": event, "instance": instance, "task": task,
                           "pid": os.getpid(), "label": self.label, "at": time.time(), **extra})
        os.write(self.fd, (line + "\n").encode())


def read_effects(directory, still_written=False):
    """Every event of every process, in each process's order (a torn last line is dropped).

    `still_written`: processes may still be appending, and the events are only looked at for
    progress. A line that does not parse is then dropped as well: a read racing the appends has
    been seen to get a whole line torn, which the next read gets right. Once every writer has
    ended, such a line is a fault, and it raises."""
    events = []
    for path in sorted(glob.glob(os.path.join(directory, "*.log"))):
        with open(path) as f:
            for line in f:
                if not line.endswith("\n"):
                    continue
                try:
                    events.append(json.loads(line))
                except ValueError:
                    if not still_written:
                        raise
    return events


def recorded(tasks, log, instance_of):
    """`tasks` with each function wrapped to log "begin" before it runs and "done" after it
    returns. `instance_of(input)` tells which instance a call belongs to (task inputs carry it)."""

    def wrap(task_id, function):
        def task(value):
            instance = instance_of(value)
            log.record("begin", instance, task_id)
            result = function(value)
            log.record("done", instance, task_id)
            return result
        return task

    return {task_id: wrap(task_id, function) for task_id, function in tasks.items()}


# ---- processes -----------------------------------------------------------------------------


def child_environment():
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(korvel.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH")
                                      else "")
    return env


def spawn(script, *args, **popen_args):
    """Starts `python3 trials/<script> *args` in a process of its own."""
    return subprocess.Popen([sys.executable, os.path.join(TRIALS_DIR, script), *map(str, args)],
                            env=child_environment(), **popen_args)


def end_processes(processes):
    """Kills (SIGKILL) and reaps every process of `processes` still running."""
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.wait()


def sleep_until(wake_at):
    """Sleeps until `wake_at`, a status's RFC 3339 wake time (at once when it has passed)."""
    time.sleep(max(0.0, datetime.fromisoformat(wake_at).timestamp() - time.time()))


def in_process_output(workflow, value, tasks):
    """What the in-process engine gives for `value`: the reference a durable run must match."""
    return korvel.PyWorkflowEngine().run(workflow, value, tasks)


def in_process_outputs(workflow, values, tasks):
    """`in_process_output` for many inputs at once: the engine releases the interpreter while it
    sleeps through a delay, so threads make many short reference runs quick."""
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        return list(pool.map(lambda value: in_process_output(workflow, value, tasks), values))
