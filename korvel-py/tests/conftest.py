"""Shared fixtures for the _korvel tests.

The module under test comes from PYTHONPATH (the build's python/ directory). `_korvel_testing` is
the test-support module built next to it; it exposes internal pieces (codec, single task calls,
status conversion, ...) and shares the classes of `_korvel`.

Tests that need PostgreSQL take the server from KORVEL_TEST_DATABASE_URL (set by
scripts/pg-server) and skip without it. Each such test gets a database of its own
(`database_url`), made with psql and dropped afterwards.

When CI is set, every skip (no server, no server-restart script, no `_korvel_testing`, ...) is a
failure instead: CI runs everything or fails.
"""

import contextlib
import itertools
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

import _korvel as korvel


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _fail_skip_under_ci(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _fail_skip_under_ci(outcome.get_result())


def _fail_skip_under_ci(report):
    if not os.environ.get("CI") or not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    report.outcome = "failed"
    report.longrepr = "skipped, and CI is set: " + reason


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "server_restart: stops and starts the test server; nothing else may use it meanwhile",
    )


@pytest.fixture(scope="session")
def kt():
    return pytest.importorskip("_korvel_testing")


@pytest.fixture
def engine():
    return korvel.PyWorkflowEngine()


def build(*steps, name="w"):
    """A workflow of builder calls: ("then", "a"), ("delay", "d", 1.0), ..."""
    builder = korvel.PyFlowBuilder(name)
    for method, *args in steps:
        getattr(builder, method)(*args)
    return builder.build()


def chain(*task_ids, name="w"):
    """A workflow of tasks run one after another."""
    builder = korvel.PyFlowBuilder(name)
    for task_id in task_ids:
        builder.then(task_id)
    return builder.build()


def _default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Child:
    """A Python process running `script` with `args`, talking with the test line by line. Reads
    are bounded, so a child that hangs fails the test instead of holding it up."""

    def __init__(self, script, *args, env=None):
        # SIGINT at its default in the child, so that Python answers it with KeyboardInterrupt:
        # a suite started from a background job of a non-interactive shell inherits it ignored,
        # and Python then leaves it ignored.
        self.process = subprocess.Popen([sys.executable, "-c", script, *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env,
                                        preexec_fn=_default_sigint)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)  # the child closed its output: it ended

    def line(self, timeout=60, fault=None):
        """The next line the child prints; `fault` names what a child that prints nothing shows.
        A child that ends first fails the test at once, with its exit status and stderr."""
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("the child printed nothing for %s s%s" % (timeout,
                                                                   ": " + fault if fault else ""))
        if line is None:
            self._lines.put(None)  # every later call sees the end too
            status = self.wait()
            pytest.fail("the child ended (status %s) instead of printing a line; it wrote:\n%s"
                        % (status, self.errors()))
        return line

    def go_on(self):
        """Writes a line for the child to read."""
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def wait(self, timeout=60):
        """The exit status, once the child has ended (at most `timeout` seconds from now)."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("the child did not end within %s s" % timeout)

    def errors(self):
        """What the child wrote to stderr; once it has ended."""
        return self.process.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


# ---- PostgreSQL ----------------------------------------------------------------------------


def with_database(url, name):
    """`url` naming the database `name` instead."""
    return urllib.parse.urlsplit(url)._replace(path="/" + name).geturl()


# Makes the server skip every update of an instance row: the upsert then reports no row written.
SKIPPING_TRIGGER = """
CREATE FUNCTION skip_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;
CREATE TRIGGER skip_update BEFORE UPDATE ON korvel_workflow_snapshots
  FOR EACH ROW EXECUTE FUNCTION skip_update();
"""


def psql(url, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql],
                   check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="session")
def server_url():
    url = os.environ.get("KORVEL_TEST_DATABASE_URL")
    if not url:
        pytest.skip("KORVEL_TEST_DATABASE_URL is not set")
    return url


_database_numbers = itertools.count()


@pytest.fixture
def database_url(server_url):
    """The URL of a new, empty database, dropped after the test."""
    name = "korvel_py_%d_%d" % (os.getpid(), next(_database_numbers))
    psql(server_url, "CREATE DATABASE " + name)
    yield with_database(server_url, name)
    psql(server_url, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)


def role_url(database_url, role, options):
    """The URL of a new login role `role` (with `options`) holding every right on the tables of
    the database of `database_url`, which are made first."""
    korvel.PyPostgresBackend(database_url)  # makes the tables
    psql(database_url, """
        CREATE ROLE {0} LOGIN {1};
        GRANT CREATE ON SCHEMA public TO {0};
        GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {0};
        GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO {0};
    """.format(role, options))
    parts = urllib.parse.urlsplit(database_url)
    return parts._replace(netloc=role + "@" + parts.netloc.rpartition("@")[2]).geturl()


@pytest.fixture
def hidden_from_updates(server_url, database_url):
    """The URL of a role that row-level security applies to, on the database of `database_url`
    (its tables made): it may read and insert instance rows but update none, so a read that locks
    an instance row (FOR UPDATE) finds none while a plain read finds it."""
    role = "app_" + urllib.parse.urlsplit(database_url).path[1:]
    url = role_url(database_url, role, "NOBYPASSRLS")
    psql(database_url, """
        ALTER TABLE korvel_workflow_snapshots ENABLE ROW LEVEL SECURITY;
        CREATE POLICY reads ON korvel_workflow_snapshots FOR SELECT USING (true);
        CREATE POLICY inserts ON korvel_workflow_snapshots FOR INSERT WITH CHECK (true);
        CREATE POLICY updates ON korvel_workflow_snapshots FOR UPDATE USING (false);
    """)
    yield url
    psql(database_url, "DROP OWNED BY " + role)
    psql(server_url, "DROP ROLE " + role)


@contextlib.contextmanager
def role_with_connection_limit(database_url, limit):
    """The URL of a role that may hold at most `limit` sessions at once, on the database of
    `database_url` (its tables made), with every right on its tables; the role is dropped after
    the block."""
    role = "limited_" + urllib.parse.urlsplit(database_url).path[1:]
    url = role_url(database_url, role, "CONNECTION LIMIT %d" % limit)
    try:
        yield url
    finally:
        psql(database_url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                           "WHERE usename = '%s'" % role)
        psql(database_url, "DROP OWNED BY " + role)
        psql(database_url, "DROP ROLE " + role)


def sessions(url, condition):
    """How many sessions of the database of `url` match `condition` (on pg_stat_activity)."""
    done = subprocess.run(
        ["psql", "-X", "-A", "-t", "-d", url, "-c",
         "SELECT count(*) FROM pg_stat_activity "
         "WHERE datname = current_database() AND " + condition],
        check=True, capture_output=True, text=True, timeout=60)
    return int(done.stdout.strip())


def wait_until(condition):
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, "never came"
        time.sleep(0.02)


def on_threads(count, body):
    """Runs body(t) for t in range(count), each on a thread of its own, all at once. Fails the test
    with what any of them raised, or when one is still running after a minute."""
    errors = []

    def run(t):
        try:
            body(t)
        except BaseException as exc:  # reported by the calling thread
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == [] and not any(thread.is_alive() for thread in threads)


@contextlib.contextmanager
def session_holding(url, statements):
    """Another session that runs `statements` (taking a lock) and then sleeps, holding what it
    took until the block ends."""
    holder = subprocess.Popen(
        ["psql", "-X", "-d", url, "-c", statements + "; SELECT pg_sleep(600);"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: sessions(url, "wait_event = 'PgSleep'") == 1)
        yield
    finally:
        holder.kill()
        holder.wait()
        # The server would keep the session (and what it holds) until its sleep ends.
        psql(url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                  "WHERE datname = current_database() AND wait_event = 'PgSleep'")


@contextlib.contextmanager
def server_down():
    """The test server stopped for the block, and started again after it."""
    server = os.environ.get("KORVEL_TEST_PG_SERVER")
    if not server:
        pytest.skip("KORVEL_TEST_PG_SERVER is not set")
    subprocess.run([server, "down"], check=True, timeout=120)
    try:
        yield
    finally:
        subprocess.run([server, "up"], check=True, timeout=120)


# ---- both stores ---------------------------------------------------------------------------


@pytest.fixture(params=["in_memory", "postgres"])
def store(request):
    """Each test that takes it runs twice: on the in-memory store and on PostgreSQL."""
    if request.param == "in_memory":
        return korvel.PyInMemoryBackend()
    return korvel.PyPostgresBackend(request.getfixturevalue("database_url"))


@pytest.fixture
def durable(store):
    return korvel.PyDurableEngine(store)
