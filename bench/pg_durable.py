"""Durable engine throughput on PostgreSQL, against the raw rate of its own statements.

Starts a throwaway PostgreSQL server with its durable settings (fsync, synchronous_commit and
full_page_writes on: a durable engine is measured durable) and measures six figures:

1. One thread runs 10-task chains (trivial tasks) with PyDurableEngine over PyPostgresBackend, one
   run after another: steps per second.
2. The replay: one run's statements, as the server's statement log recorded them (the same SQL
   text, parameter values and transaction boundaries), replayed by pgbench with one client over
   the extended protocol with unnamed statements (the store prepares its statements and sends a
   transaction's statements together; the replay sends one at a time, each planned anew, so that
   its BEGIN and COMMIT stay countable); each replay under a new instance id. The ratio engine / replay is the share of its own statements' raw rate that
   the engine keeps.
3. THREADS Python threads, each with its own engine (and so its own pool), on the same server;
   the ratio to one thread.
4. The replay with THREADS clients.
5. and 6. pgbench's one transaction per step, with 1 and THREADS clients: the upsert of a row of
   about 300 bytes and the insert of a history row, in a transaction of their own. The goals
   compare the engine with these: one thread >= GOAL_STEP_TX x one client, THREADS threads >=
   GOAL_STEP_TX x THREADS clients, and at most GOAL_ROUND_TRIPS round trips per step.

Each figure is measured in short slices, the four kinds alternating, so that all of them meet the
same changes in the machine's load and the disk's flush time. Beside each figure, what one step
cost: statements by kind and commits (pg_stat_statements), WAL flushes and their time
(pg_stat_wal), the engine process's CPU time, and its round trips: the requests that the
process's connections sent, read as the client side's data segments with `ss` (the store flushes
each flight of statements in one write, far below the segment size), which counts the pool's
pings (empty queries, no statements) too. The round trips are counted, not timed: the machine's
load does not change them.

With KORVEL_BENCH_REFERENCE=DIR, DIR holding another build of the `_korvel` module (an older
one, say), figures 1 and 3 are also measured with that module, in slices alternating with the
others, each module in a process of its own (the engine slices of this build too, then) and on a
database of its own; the ratios this build / the reference follow, for steps per second,
statements and round trips per step.

Informational: exits 0 whatever the figures; skips when the PostgreSQL tools are missing.
KORVEL_BENCH_SECONDS sets the measured time per figure (default 12).
"""

import csv
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

import _korvel
from _korvel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend

TASKS = 10
THREADS = 4
SECONDS = float(os.environ.get("KORVEL_BENCH_SECONDS", "12"))  # measured per figure
SLICE = 2  # seconds, whole as pgbench takes them; short, so that the kinds alternate often
ROUNDS = max(1, round(SECONDS / SLICE))
WARMUP_RUNS = 20
DATABASE = "korvel_bench"
# With a reference build, each build's engines get a database of their own, which only they
# write: the replay's rows would make the tables of one of them larger than the other's.
ENGINE_DATABASES = {"engine": "korvel_bench_this", "reference": "korvel_bench_reference"}
REFERENCE = os.environ.get("KORVEL_BENCH_REFERENCE")  # a directory holding another _korvel
PG_SERVER = Path(__file__).resolve().parent.parent / "scripts" / "pg-server"
GOAL_SEQUENTIAL = 0.8  # engine / replay, one thread
GOAL_THREADS = 2.5  # THREADS threads / one thread
GOAL_STEP_TX = 0.5  # engine / pgbench's one transaction per step, for 1 and for THREADS
GOAL_ROUND_TRIPS = 6  # per step, one thread
STEP_ROW = "x" * 300  # the payload of pgbench's step transaction


class Skip(Exception):
    """A tool the benchmark needs is missing."""


# ---- the server ----------------------------------------------------------------------------


def server_bindir():
    for candidate in (os.environ.get("KORVEL_PG_BINDIR"), "/usr/lib/postgresql/15/bin"):
        if candidate and all(os.access(os.path.join(candidate, tool), os.X_OK)
                             for tool in ("initdb", "pg_ctl", "psql", "pgbench", "pg_config")):
            return candidate
    raise Skip("PostgreSQL 15 server tools (initdb, pg_ctl, psql, pgbench) not found; "
               "scripts/setup installs them")


def clean_environment():
    """The caller's PG* settings must reach neither the tools nor the engine's libpq."""
    for name in [name for name in os.environ if name.startswith("PG")]:
        del os.environ[name]


class Server:
    """A throwaway durable cluster made by scripts/pg-server, with the statistics this benchmark
    reads. Stopped and removed by `stop`."""

    def __init__(self, bindir):
        self.bindir = bindir
        sharedir = self.run_tool("pg_config", "--sharedir").strip()
        if not os.path.exists(os.path.join(sharedir, "extension", "pg_stat_statements.control")):
            raise Skip("the pg_stat_statements extension is not installed")
        started = subprocess.run([str(PG_SERVER), "start"], capture_output=True, text=True,
                                 env=dict(os.environ, KORVEL_PG_DURABLE="1"))
        if started.returncode != 0:
            raise RuntimeError("scripts/pg-server start failed:\n" + started.stderr)
        exports = dict(re.findall(r"^export (\w+)='(.*)'$", started.stdout, re.M))
        self.dir = exports["KORVEL_TEST_PG_DIR"]
        self.admin_url = exports["KORVEL_TEST_DATABASE_URL"]
        self.port = urllib.parse.urlsplit(self.admin_url).port
        self.url = urllib.parse.urlsplit(self.admin_url)._replace(path="/" + DATABASE).geturl()
        try:
            # Statement counts, WAL flush timing, and a statement log in CSV that can be switched
            # on for one run; the first needs a restart.
            self.sql("ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'")
            self.sql("ALTER SYSTEM SET track_wal_io_timing = on")
            self.sql("ALTER SYSTEM SET logging_collector = on")
            self.sql("ALTER SYSTEM SET log_destination = 'csvlog'")
            self.pg_server("down")
            self.pg_server("up")
            self.sql(f"CREATE DATABASE {DATABASE}")
            self.sql("CREATE EXTENSION pg_stat_statements")
            self.run_tool("psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.url, "-c",
                          STEP_TX_TABLES)
            self.dboid = self.database_oid(DATABASE)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        subprocess.run([str(PG_SERVER), "stop", self.dir], capture_output=True)

    def pg_server(self, command):
        subprocess.run([str(PG_SERVER), command, self.dir], check=True, capture_output=True)

    def run_tool(self, tool, *args):
        done = subprocess.run([os.path.join(self.bindir, tool), *args], capture_output=True,
                              text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{tool} failed:\n{done.stderr}")
        return done.stdout

    def sql(self, text):
        """Rows of `text`, run in the administration database, as lists of strings."""
        # Fields and rows are separated by control characters, since a query text spans lines.
        out = self.run_tool("psql", "-X", "-q", "-A", "-t", "-F", "\x1f", "-0", "-v",
                            "ON_ERROR_STOP=1", "-d", self.admin_url, "-c", text)
        return [row.split("\x1f") for row in out.split("\0") if row.strip("\n")]

    def database_oid(self, name):
        return self.sql(f"SELECT oid FROM pg_database WHERE datname = '{name}'")[0][0]

    def add_database(self, name):
        """(URL, oid) of a new database `name`."""
        self.sql(f"CREATE DATABASE {name}")
        return urllib.parse.urlsplit(self.url)._replace(path="/" + name).geturl(), \
            self.database_oid(name)

    def sessions(self, database=DATABASE):
        rows = self.sql(f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{database}'")
        return int(rows[0][0])

    def wait_for_sessions(self, count, database=DATABASE):
        """Until no more than `count` connections to `database` are left: a backend hands its
        pending statistics (WAL flushes among them) over when it exits."""
        for _ in range(200):
            if self.sessions(database) <= count:
                return
            time.sleep(0.05)
        raise RuntimeError("connections to the benchmark database did not end")

    def statement_calls(self, dboid=None):
        """{query text: (calls, total execution ms)} in the benchmark database (or the database
        `dboid`) since the reset."""
        rows = self.sql("SELECT calls, total_exec_time, query FROM pg_stat_statements "
                        f"WHERE dbid = {dboid or self.dboid}")
        return {query: (int(calls), float(ms)) for calls, ms, query in rows}

    def wal(self):
        """(WAL flushes, their total ms) so far."""
        syncs, ms = self.sql("SELECT wal_sync, wal_sync_time FROM pg_stat_wal")[0]
        return int(syncs), float(ms)

    def set_statement_log(self, on):
        if on:
            self.sql("ALTER SYSTEM SET log_statement = 'all'")
        else:
            self.sql("ALTER SYSTEM RESET log_statement")
        self.sql("SELECT pg_reload_conf()")
        # Backends take the new setting before their next command, once the reload reached them.
        time.sleep(0.5)

    def logged_statements(self):
        """[(SQL text, {parameter number: value or None})] of the benchmark database's sessions,
        in log order."""
        statements = []
        for path in sorted(glob.glob(os.path.join(self.dir, "data", "log", "*.csv"))):
            with open(path, newline="") as log:
                for row in csv.reader(log):
                    database, message, detail = row[2], row[13], row[14]
                    if database != DATABASE:
                        continue
                    found = re.match(r"(?:statement|execute [^:]*): (.*)\Z", message, re.S)
                    # The pool's pings (empty queries) are logged too; they are no statements.
                    if found and found.group(1).strip():
                        statements.append((found.group(1), parse_parameters(detail)))
        return statements


def parse_parameters(detail):
    """The server's "parameters: $1 = 'a', $2 = NULL" detail as {1: 'a', 2: None}."""
    values = {}
    for number, quoted in re.findall(r"\$(\d+) = (NULL|'(?:[^']|'')*')", detail):
        values[int(number)] = None if quoted == "NULL" else quoted[1:-1].replace("''", "'")
    return values


def requests_sent(port):
    """Data segments this process has sent to the server on its open connections. The store
    flushes each request (a statement, or the pool's empty-query ping) in one write, far below
    the loopback segment size, so this counts round trips."""
    if shutil.which("ss") is None:
        return None
    out = subprocess.run(["ss", "-tinpH", "state", "established", f"( dport = :{port} )"],
                         capture_output=True, text=True).stdout
    # Each socket is a line with its addresses and owning process, then indented lines with its
    # TCP details.
    total = 0
    for socket in re.split(r"\n(?=\S)", out):
        found = re.search(r"data_segs_out:(\d+)", socket)
        if found and f"pid={os.getpid()}," in socket:
            total += int(found.group(1))
    return total


# ---- the engine ----------------------------------------------------------------------------


def step(value):
    return {"n": value["n"] + 1, "tag": value["tag"]}


def build_chain():
    builder = PyFlowBuilder("chain")
    for i in range(TASKS):
        builder.then(f"t{i}")
    return builder.build()


WORKFLOW = build_chain()
REGISTRY = {f"t{i}": step for i in range(TASKS)}
INITIAL = {"n": 0, "tag": "bench"}
EXPECTED = {"n": TASKS, "tag": "bench"}


class Runs:
    """Runs the chain on one engine, each run under a new instance id made of digits, like the
    ids that the pgbench replay draws."""

    def __init__(self, engine, first):
        self.engine = engine
        self.next_id = first

    def run(self):
        instance_id = str(self.next_id)
        self.next_id += 1
        status = self.engine.run(WORKFLOW, instance_id, INITIAL, REGISTRY)
        assert status.status == "completed" and status.output == EXPECTED, status
        return instance_id

    def run_for(self, seconds):
        """Runs until `seconds` have passed; (runs, elapsed seconds)."""
        count = 0
        started = time.perf_counter()
        deadline = started + seconds
        while True:
            self.run()
            count += 1
            now = time.perf_counter()
            if now >= deadline:
                return count, now - started


# ---- pgbench -------------------------------------------------------------------------------


def pgbench_script(statements, instance_id):
    """A pgbench script replaying `statements` (one run of the engine, as the server logged it)
    under a new instance id, and its -D variable definitions. Every parameter stays a parameter
    (pgbench sends variables as parameters in extended mode) except NULL, which pgbench cannot
    send and which becomes the literal."""
    variables = {}
    lines = ["\\set run random(1000000000000, 9999999999999)"]

    for text, values in statements:
        def parameter(found):
            value = values[int(found.group(1))]
            if value is None:
                return "NULL"
            if value == instance_id:
                return ":run"
            name = variables.setdefault(value, f"p{len(variables)}")
            return ":" + name

        lines.append(re.sub(r"\$(\d+)", parameter, text) + ";")
    definitions = []
    for value, name in variables.items():
        definitions += ["-D", f"{name}={value}"]
    return "\n".join(lines) + "\n", definitions


# One durable step as a plain transaction: the instance's row (one per client) upserted with a
# payload of about 300 bytes, and a history row inserted.
STEP_TX_TABLES = """
CREATE TABLE step_rows (id INT PRIMARY KEY, data TEXT NOT NULL, updated_at TIMESTAMPTZ NOT NULL);
CREATE TABLE step_history (id BIGSERIAL PRIMARY KEY, row_id INT NOT NULL, data TEXT NOT NULL);
"""
STEP_TX_SCRIPT = """BEGIN;
INSERT INTO step_rows (id, data, updated_at) VALUES (:client_id, :row, now())
    ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data, updated_at = now();
INSERT INTO step_history (row_id, data) VALUES (:client_id, :row);
COMMIT;
"""


def run_pgbench(server, script, definitions, clients, seconds):
    """(scripts run, seconds they took, excluding the connections' start) with `clients`
    connections for `seconds` whole seconds."""
    with tempfile.NamedTemporaryFile("w", suffix=".pgbench", delete=False) as file:
        file.write(script)
    try:
        out = server.run_tool("pgbench", "-n", "-M", "extended", "-c", str(clients), "-j",
                              str(clients), "-T", str(seconds), "-f", file.name, *definitions,
                              server.url)
    finally:
        os.unlink(file.name)
    done = int(re.search(r"^number of transactions actually processed: (\d+)", out, re.M)[1])
    rate = float(re.search(r"^tps = ([0-9.]+)", out, re.M)[1])
    return done, done / rate


# ---- measuring ----------------------------------------------------------------------------


def statement_kind(query):
    """What a statement is, in a few words: BEGIN, COMMIT, ROLLBACK, the one-statement save
    (WITH ...), a guard (a SELECT testing what its transaction wrote), a row lock (SELECT ... FOR
    UPDATE), a read, or a write named by its verb and table."""
    text = " ".join(query.split())
    upper = text.upper()
    if upper in ("BEGIN", "COMMIT", "ROLLBACK"):
        return upper
    if upper.startswith("WITH"):
        return "one-statement save"
    if upper.startswith("SELECT") and "PG_CURRENT_XACT_ID" in upper:
        return "guard"
    if upper.startswith("SELECT") and upper.endswith("FOR UPDATE"):
        return "row lock"
    if upper.startswith("SELECT"):
        return "read"
    found = re.match(r"(INSERT INTO|UPDATE|DELETE FROM) (\w+)", text, re.I)
    return f"{found[1].split()[0].lower()} {found[2]}" if found else text.split()[0].lower()


class Costs:
    """Steps, time, and what the server and this process spent on them, summed over slices of
    work. A slice runs between `begin` and `end`; `settle` reads the server's counts once the
    slice's connections are closed (a backend hands its WAL statistics over when it exits)."""

    def __init__(self, server, client, database=DATABASE, dboid=None):
        self.server = server
        self.client = client  # False for pgbench, whose requests and CPU are not this process's
        self.database = database
        self.dboid = dboid
        self.steps = 0
        self.elapsed = 0.0
        self.calls = {}  # query text: [calls, execution ms]
        self.wal = [0, 0.0]  # flushes, ms
        self.requests = 0 if client and shutil.which("ss") else None
        self.cpu = 0.0

    def begin(self):
        self.server.sql("SELECT pg_stat_statements_reset()")
        self.wal_before = self.server.wal()
        self.requests_before = requests_sent(self.server.port) if self.requests is not None else 0
        self.cpu_before = time.process_time()
        self.started = time.perf_counter()

    def end(self, steps, elapsed, measured=None):
        """`measured`: the CPU time and requests of a process of its own that ran the slice
        (EngineProcess), instead of this process's."""
        if measured is not None:
            self.cpu += measured["cpu"]
        else:
            self.cpu += time.process_time() - self.cpu_before
        if self.requests is not None:
            if measured is not None:
                self.requests += measured["requests"]
            else:
                self.requests += requests_sent(self.server.port) - self.requests_before
        self.steps += steps
        self.elapsed += elapsed

    def settle(self, sessions):
        """`sessions`: the number of connections to the database before the slice."""
        self.server.wait_for_sessions(sessions, self.database)
        for query, (count, ms) in self.server.statement_calls(self.dboid).items():
            total = self.calls.setdefault(query, [0, 0.0])
            total[0] += count
            total[1] += ms
        syncs, sync_ms = self.server.wal()
        self.wal[0] += syncs - self.wal_before[0]
        self.wal[1] += sync_ms - self.wal_before[1]

    def rate(self):
        return self.steps / self.elapsed

    def round_trips(self):
        """Per step; None when not counted."""
        return self.requests / self.steps if self.client and self.requests is not None else None

    def statements(self):
        """Per step."""
        return sum(count for count, _ in self.calls.values()) / self.steps

    def by_kind(self):
        """Statements per step by kind, most frequent first, as one line."""
        kinds = {}
        for query, (count, _) in self.calls.items():
            kind = statement_kind(query)
            kinds[kind] = kinds.get(kind, 0) + count
        ordered = sorted(kinds.items(), key=lambda item: (-item[1], item[0]))
        return "  per step by kind: " + ", ".join(f"{kind} {count / self.steps:.2f}"
                                                 for kind, count in ordered)

    def report(self, concurrent):
        """Lines of what one step cost."""
        steps = self.steps
        calls = self.calls.items()
        statements = sum(count for _, (count, _) in calls)
        commits = sum(count for query, (count, _) in calls if query.upper() == "COMMIT")
        rollbacks = sum(count for query, (count, _) in calls if query.upper() == "ROLLBACK")
        executing = sum(ms for _, (_, ms) in calls) / steps
        syncs, sync_ms = self.wal[0] / steps, self.wal[1] / steps
        if not self.client:
            trips = f"{statements / steps:.1f} statements (one round trip each)"
        elif self.requests is None:
            trips = f"{statements / steps:.1f} statements (round trips not counted: no `ss`)"
        else:
            trips = f"{self.round_trips():.1f} round trips ({statements / steps:.1f} statements)"
        each = self.wal[1] / self.wal[0] if self.wal[0] else 0.0
        lines = [f"{trips}, {commits / steps:.2f} commits, {rollbacks / steps:.2f} rollbacks, "
                 f"{syncs:.2f} WAL flushes ({each:.2f} ms each)"]
        cpu = f"; this process used {self.cpu * 1000 / steps:.2f} ms CPU" if self.client else ""
        if concurrent:
            served = commits / self.wal[0] if self.wal[0] else 0.0
            lines.append(f"WAL flush {sync_ms:.2f} ms (a flush serves {served:.1f} commits), "
                         f"statement execution {executing:.2f} ms{cpu}")
        else:
            step_ms = self.elapsed * 1000 / steps
            who = "engine and Python" if self.client else "pgbench"
            lines.append(f"{step_ms:.2f} ms = WAL flush {sync_ms:.2f} + statement execution "
                         f"{executing:.2f} + the rest {step_ms - sync_ms - executing:.2f} "
                         f"(round trips, parsing and planning, {who}){cpu}")
        return "\n".join("  per step: " + line for line in lines)


def run_engines(backend, threads, first_id, ready, done):
    """`threads` threads, one new engine each on `backend`, running chains for SLICE seconds once
    each has made its first run (on new connections) and `ready` has been called (it answers the
    start); then `done` is called with the steps and the seconds from the start to the last
    thread's end, before the engines close their connections."""
    engines = [Runs(PyDurableEngine(backend), first_id + i * 1_000_000_000) for i in range(threads)]
    started = []
    barrier = threading.Barrier(threads, action=lambda: started.append(ready()))
    counts = [0] * threads
    ended = [0.0] * threads
    failures = []

    def work(index):
        try:
            engines[index].run()  # its first statements on new connections
            barrier.wait()
            counts[index], _ = engines[index].run_for(SLICE)
            ended[index] = time.perf_counter()
        except BaseException as error:  # raised again by the calling thread
            failures.append(error)
            barrier.abort()

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if failures:
        # The failure itself, rather than the broken barrier that it left the others.
        failures.sort(key=lambda error: isinstance(error, threading.BrokenBarrierError))
        raise failures[0]
    done(sum(counts) * TASKS, max(ended) - started[0])
    engines.clear()  # closes their pools


def engine_slice(costs, backend, threads, first_id):
    """One slice of engines in this process."""
    sessions = costs.server.sessions()  # the store object's own pool stays connected

    def ready():
        costs.begin()
        return costs.started

    run_engines(backend, threads, first_id, ready, costs.end)
    costs.settle(sessions)


class EngineProcess:
    """This script in a process of its own, running engine slices with the `_korvel` module found
    in the directory `path` on the database at `url` (serve_engine_slices): so that two builds of
    the module are measured in one run. Closed by `close`."""

    def __init__(self, path, url, port):
        environment = dict(os.environ, PYTHONPATH=path)
        self.child = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--engine-slices", url, str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment)
        # Its store connected before the first slice counts the sessions it finds.
        if self.child.stdout.readline().strip() != "connected":
            raise RuntimeError(f"the engine process ended (status {self.child.wait()})")

    def ask(self, line):
        self.child.stdin.write(line + "\n")
        self.child.stdin.flush()
        answer = self.child.stdout.readline()
        if not answer:
            raise RuntimeError(f"the engine process ended (status {self.child.wait()})")
        return answer.strip()

    def slice(self, costs, threads, first_id):
        sessions = costs.server.sessions(costs.database)  # its store's own pool stays connected
        if self.ask(f"{threads} {first_id}") != "ready":
            raise RuntimeError("the engine process did not get ready")
        costs.begin()
        measured = json.loads(self.ask("go"))
        costs.end(measured["steps"], measured["elapsed"], measured)
        costs.settle(sessions)

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def serve_engine_slices(url, port):
    """The engine process: once its store is connected it says so; then for each line
    "THREADS FIRST_ID", engines get ready and it answers
    "ready"; on the next line it runs the slice and answers its steps, seconds, CPU time and
    requests as JSON."""
    backend = PyPostgresBackend(url)
    print("connected", flush=True)
    while line := sys.stdin.readline():
        threads, first_id = map(int, line.split())
        before = {}

        def ready():
            print("ready", flush=True)
            sys.stdin.readline()
            before["requests"] = requests_sent(port) or 0
            before["cpu"] = time.process_time()
            return time.perf_counter()

        def done(steps, elapsed):
            print(json.dumps({"steps": steps, "elapsed": elapsed,
                              "cpu": time.process_time() - before["cpu"],
                              "requests": (requests_sent(port) or 0) - before["requests"]}),
                  flush=True)

        run_engines(backend, threads, first_id, ready, done)


def pgbench_slice(costs, script, definitions, clients, steps_per_run=TASKS):
    sessions = costs.server.sessions()
    costs.begin()
    done, elapsed = run_pgbench(costs.server, script, definitions, clients, SLICE)
    costs.end(done * steps_per_run, elapsed)
    costs.settle(sessions)


def measure(server, backend, script, definitions, processes):
    """ROUNDS rounds of six slices: the engine, the replay and pgbench's step transaction, each
    with one thread (client) and with THREADS; with `processes` ({"engine": EngineProcess,
    "reference": EngineProcess}), the engine's slices run in its process, and the reference's
    follow. Alternating (every other round backwards), every figure meets the same changes in the
    machine's load and the disk's flush time, which the ratios compare; {(kind, threads):
    costs}."""
    costs = {}
    kinds = ("engine", "replay", "step_tx") + (("reference",) if processes else ())
    for kind in kinds:
        for threads in (1, THREADS):
            if processes and kind in ENGINE_DATABASES:
                database = ENGINE_DATABASES[kind]
                costs[kind, threads] = Costs(server, True, database, server.database_oid(database))
            else:
                costs[kind, threads] = Costs(server, kind == "engine")
    step_tx = (STEP_TX_SCRIPT, ["-D", f"row={STEP_ROW}"])
    next_id = 2_000_000_000_000
    slices = list(costs.items())
    for round_number in range(ROUNDS):
        # Every other round in the opposite order, so that no figure always follows the same one
        # (the WAL that a slice leaves behind is flushed and checkpointed in the next).
        for (kind, threads), totals in slices if round_number % 2 == 0 else slices[::-1]:
            if kind in ("engine", "reference"):
                if processes:
                    processes[kind].slice(totals, threads, next_id)
                else:
                    engine_slice(totals, backend, threads, next_id)
                next_id += 100_000_000_000
            elif kind == "replay":
                pgbench_slice(totals, script, definitions, threads)
            else:
                pgbench_slice(totals, *step_tx, threads, steps_per_run=1)
    return costs


def record_run(server, backend):
    """One run's statements as the server logged them, after a warm-up; (statements, the run's
    instance id). The warm-up fills the server's caches for the measurements that follow."""
    baseline = server.sessions()
    engine = Runs(PyDurableEngine(backend), 1_000_000_000_000)
    for _ in range(WARMUP_RUNS):
        engine.run()
    server.set_statement_log(True)
    try:
        instance_id = engine.run()
    finally:
        server.set_statement_log(False)
    del engine
    server.wait_for_sessions(baseline)
    statements = server.logged_statements()
    if not any(instance_id in values.values() for _, values in statements):
        raise RuntimeError("the statement log holds no statement of the recorded run")
    return statements, instance_id


def report_reference(costs):
    """The reference build's figures, and this build's over them."""
    print(f"reference build ({REFERENCE}), each build's engines on a database of their own:")
    for threads in (1, THREADS):
        reference = costs["reference", threads]
        print(f"reference build, {threads} thread{'s' if threads > 1 else ''}: "
              f"{reference.rate():9,.0f} steps/s")
        print(reference.report(threads > 1))
        print(reference.by_kind())
    for threads in (1, THREADS):
        new, old = costs["engine", threads], costs["reference", threads]
        line = (f"this build / reference build, {threads} thread{'s' if threads > 1 else ''}: "
                f"steps/s {new.rate() / old.rate():.3f}, statements per step "
                f"{new.statements():.2f} / {old.statements():.2f}")
        if new.round_trips() is not None and old.round_trips() is not None:
            line += f", round trips per step {new.round_trips():.2f} / {old.round_trips():.2f}"
        print(line)


def main():
    clean_environment()
    try:
        server = Server(server_bindir())
    except Skip as why:
        print(f"skipped: {why}")
        return 0
    try:
        print(f"server: PostgreSQL with fsync, synchronous_commit and full_page_writes on; "
              f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the "
              f"start; each figure from {ROUNDS} slices of {SLICE} s, the six kinds alternating")
        backend = PyPostgresBackend(server.url)
        recorded, recorded_id = record_run(server, backend)
        script, definitions = pgbench_script(recorded, recorded_id)

        processes = {}
        if REFERENCE:
            paths = {"engine": os.path.dirname(_korvel.__file__),
                     "reference": os.path.abspath(REFERENCE)}
            for kind, database in ENGINE_DATABASES.items():
                url, _ = server.add_database(database)
                processes[kind] = EngineProcess(paths[kind], url, server.port)
        try:
            costs = measure(server, backend, script, definitions, processes)
        finally:
            for process in processes.values():
                process.close()
        one, many = costs["engine", 1].rate(), costs["engine", THREADS].rate()
        replay, replay_many = costs["replay", 1].rate(), costs["replay", THREADS].rate()
        step_tx, step_tx_many = costs["step_tx", 1].rate(), costs["step_tx", THREADS].rate()
        print(f"durable engine, PostgreSQL (fsync on), {TASKS}-task chain, 1 thread: "
              f"{one:9,.0f} steps/s ({1000 / one:.2f} ms/step)")
        print(costs["engine", 1].report(False))
        print(costs["engine", 1].by_kind())
        print(f"reference: pgbench replaying one run's statements, 1 client: {replay:9,.0f} "
              f"steps/s ({1000 / replay:.2f} ms/step)")
        print(costs["replay", 1].report(False))
        print(f"reference: pgbench, one transaction per step (upsert of a {len(STEP_ROW)}-byte "
              f"row, history insert), 1 client: {step_tx:9,.0f} steps/s "
              f"({1000 / step_tx:.2f} ms/step)")
        print(costs["step_tx", 1].report(False))
        print(f"durable engine, {THREADS} threads, one engine each: {many:9,.0f} steps/s")
        print(costs["engine", THREADS].report(True))
        print(costs["engine", THREADS].by_kind())
        print(f"reference: pgbench replay, {THREADS} clients: {replay_many:9,.0f} steps/s")
        print(costs["replay", THREADS].report(True))
        print(f"reference: pgbench, one transaction per step, {THREADS} clients: "
              f"{step_tx_many:9,.0f} steps/s")
        print(costs["step_tx", THREADS].report(True))

        def goal(ratio, target, at_least=True):
            met = ratio >= target if at_least else ratio <= target
            return f"(goal {'>=' if at_least else '<='} {target}: {'met' if met else 'not met'})"

        print(f"ratio engine / replay, 1 thread: {one / replay:.2f} "
              f"{goal(one / replay, GOAL_SEQUENTIAL)}")
        print(f"ratio engine / one transaction per step, 1 thread / 1 client: "
              f"{one / step_tx:.2f} {goal(one / step_tx, GOAL_STEP_TX)}")
        print(f"ratio engine / one transaction per step, {THREADS} threads / {THREADS} clients: "
              f"{many / step_tx_many:.2f} {goal(many / step_tx_many, GOAL_STEP_TX)}")
        trips = costs["engine", 1].round_trips()
        if trips is not None:
            print(f"round trips per step, 1 thread: {trips:.2f} "
                  f"{goal(trips, GOAL_ROUND_TRIPS, at_least=False)}")
        print(f"ratio {THREADS} threads / 1 thread: {many / one:.2f} "
              f"{goal(many / one, GOAL_THREADS)}; pgbench replay {THREADS} clients / 1 client: "
              f"{replay_many / replay:.2f}")
        if REFERENCE:
            report_reference(costs)
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--engine-slices":
        serve_engine_slices(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(main())
