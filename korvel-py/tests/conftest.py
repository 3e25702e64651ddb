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

import itertools
import os
import subprocess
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


# ---- PostgreSQL ----------------------------------------------------------------------------


def with_database(url, name):
    """`url` naming the database `name` instead."""
    return urllib.parse.urlsplit(url)._replace(path="/" + name).geturl()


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
