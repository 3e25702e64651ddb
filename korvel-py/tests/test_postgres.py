"""PyPostgresBackend and the durable engine over PostgreSQL: connecting and its failures, nested
calls, a second process, a server restart. The engine's behaviour on both stores is in
test_durable.py."""

import contextlib
import json
import os
import re
import socket
import subprocess
import sys
import threading
import urllib.parse

import pytest

import _korvel as korvel
from conftest import (SKIPPING_TRIGGER, Child, build, chain, psql, server_down, sessions,
                      wait_until, with_database)

PASSWORD = "hunter%402x"  # percent-encoded in the URL: the password is "hunter@2x"
PASSWORD_FORMS = [PASSWORD, urllib.parse.unquote(PASSWORD)]


def with_user(url, user, password=PASSWORD):
    parts = urllib.parse.urlsplit(url)
    host = parts.netloc.rpartition("@")[2]
    return parts._replace(netloc="%s:%s@%s" % (user, password, host)).geturl()


def gated_workflow():
    return build(("then", "a"), ("wait_for_signal", "gate", "go"), ("then", "b"))


def connect_error(url):
    with pytest.raises(RuntimeError) as info:
        korvel.PyPostgresBackend(url)
    assert type(info.value) is RuntimeError
    return str(info.value)


def test_store_object_connects_and_hides_its_url(database_url):
    url = with_user(database_url, "postgres")  # trust authentication ignores the password
    for store in (korvel.PyPostgresBackend(url), korvel.PyPostgresBackend(url=url)):
        assert repr(store) == "PostgresBackend(...)"
        assert repr(korvel.PyDurableEngine(store)) == "DurableEngine(...)"
    with pytest.raises(TypeError, match="^argument 'url': 'int' object is not an instance"):
        korvel.PyPostgresBackend(5)
    for args, kwargs in [((), {}), ((url, url), {}), ((), {"dsn": url})]:
        with pytest.raises(TypeError):
            korvel.PyPostgresBackend(*args, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_connect_failures_raise_runtime_error_without_the_password(server_url, monkeypatch):
    # Nothing listening is retried until the pool's acquire timeout, shortened here; giving up
    # names what the last attempt met.
    monkeypatch.setenv("KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS", "300")
    closed_port = free_port()
    cases = [
        (with_database(with_user(server_url, "postgres"), "korvel_no_such_db"),
         'Backend error: error returned from database: database "korvel_no_such_db" does not '
         "exist"),
        (with_user(server_url, "korvel_no_such_role"),
         'Backend error: error returned from database: role "korvel_no_such_role" does not exist'),
        ("postgresql://u:%s@no-such-host.invalid/db" % PASSWORD,
         'Backend error: error communicating with database: could not translate host name '
         '"no-such-host.invalid" to address: '),
        ("postgresql://u:%s%%zz@127.0.0.1/db" % PASSWORD,
         "Backend error: error with configuration: "),
        ("postgresql://u:%s@127.0.0.1:%d/db" % (PASSWORD, closed_port),
         'Backend error: pool timed out while waiting for an open connection: connection to '
         'server at "127.0.0.1", port %d failed: Connection refused' % closed_port),
        (with_user(server_url, "postgres") + "?sslmode=require",
         "Backend error: error occurred while attempting to establish a TLS connection: "),
    ]
    for url, message in cases:
        text = connect_error(url)
        assert text.startswith(message), (url, text)
        assert not any(form in text for form in PASSWORD_FORMS), text
        assert not any(form in text for form in PASSWORD_FORMS), text


def test_no_form_of_the_password_reaches_an_error(server_url):
    # Forms the client reads as a URL or key=value string, and forms it cannot read at all; every
    # one is refused, by the client or by the server (trust authentication: the database is
    # missing), and no text or repr of the error holds the password as written or as read.
    port = urllib.parse.urlsplit(server_url).port
    url = "postgresql://postgres:s3cr3t-pw@127.0.0.1:%d/korvel_no_such_db" % port
    kv = "host=127.0.0.1 port=%d user=postgres dbname=korvel_no_such_db" % port
    unparsable = "Backend error: error with configuration: "
    refused = ('Backend error: error returned from database: database "korvel_no_such_db" does '
               "not exist")
    cases = [
        (" " + url, ["s3cr3t-pw"], unparsable),
        ("\t" + url, ["s3cr3t-pw"], unparsable),
        (url.replace("postgresql://", "POSTGRESQL://"), ["s3cr3t-pw"], unparsable),
        (url.replace("postgresql://", "postgresql:/"), ["s3cr3t-pw"], unparsable),
        (url + "?s3cr3t-pw", ["s3cr3t-pw"], unparsable),
        (url.replace("s3cr3t-pw", "s3cr%zz3t"), ["s3cr%zz3t"], unparsable),
        (kv + " password=my secret", ["my secret", "secret"], unparsable),
        (url, ["s3cr3t-pw"], refused),
        (url.replace("s3cr3t-pw", "s3cr%33t%2Fpw"), ["s3cr%33t%2Fpw", "s3cr3t/pw"], refused),
        (url.replace(":s3cr3t-pw", "") + "?password=hunter%32", ["hunter%32", "hunter2"], refused),
        (kv + r" password=my\ secret", [r"my\ secret", "my secret"], refused),
        (kv + " password\t=\ttabbed-pw", ["tabbed-pw"], refused),
        (kv + " password=p&ss", ["p&ss"], refused),
        (kv + r" password='a \'quoted\' pw'", [r"a \'quoted\' pw", "a 'quoted' pw"], refused),
    ]
    for text, forms, message in cases:
        with pytest.raises(RuntimeError) as info:
            korvel.PyPostgresBackend(text)
        shown = [str(info.value), repr(info.value), *map(str, info.value.args)]
        assert shown[0].startswith(message), (text, shown[0])
        assert not any(form in s for form in forms for s in shown), (text, shown)


def test_a_nul_anywhere_in_the_url_is_refused_before_connecting():
    # The client reads C strings: cut at a NUL, the URL would connect with what it asked for after
    # the NUL dropped. Here it would reach the listener below.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        parts = ["postgresql", "://", "user", ":", "pw", "@", "127.0.0.1", ":",
                 str(listener.getsockname()[1]), "/", "db", "?", "sslmode", "=", "require"]
        for i in range(0, len(parts), 2):  # the parts; the separators between them stay
            for at in sorted({0, len(parts[i]) // 2, len(parts[i])}):
                url = "".join(parts[:i] + [parts[i][:at] + "\0" + parts[i][at:]] + parts[i + 1:])
                for call in (lambda: korvel.PyPostgresBackend(url),
                             lambda: korvel.PyPostgresBackend(url=url)):
                    with pytest.raises(ValueError) as info:
                        call()
                    assert str(info.value) == "argument 'url': embedded null character", url
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()  # nothing connected


def test_engine_connects_anew_and_reports_its_own_connect_failure(server_url, database_url):
    url = with_user(database_url, "postgres")
    store = korvel.PyPostgresBackend(url)
    name = urllib.parse.urlsplit(database_url).path[1:]
    psql(server_url, "DROP DATABASE %s WITH (FORCE)" % name)
    with pytest.raises(RuntimeError) as info:
        korvel.PyDurableEngine(store)
    assert type(info.value) is RuntimeError
    assert str(info.value) == (
        'Backend error: error returned from database: database "%s" does not exist' % name)


def test_migration_failure_reaches_runtime_error(database_url):
    # A table of that name without the expected columns: the first migration's index fails.
    psql(database_url, "CREATE TABLE korvel_workflow_snapshots (x INT)")
    text = connect_error(database_url)
    assert text.startswith(
        "Backend error: migration failed: while executing migration 1: error returned from "
        "database: ")


def test_connecting_from_inside_a_task_is_refused(database_url):
    store = korvel.PyPostgresBackend(database_url)
    attempts = [lambda: korvel.PyPostgresBackend(database_url),
                lambda: korvel.PyDurableEngine(store)]
    refusals = []

    def probe(value):
        for attempt in attempts:
            with pytest.raises(RuntimeError) as info:
                attempt()
            assert type(info.value) is RuntimeError
            refusals.append(str(info.value))
        return value

    engine = korvel.PyDurableEngine(store)
    status = engine.run(chain("probe"), "i", 1, {"probe": probe})
    assert status.status == "completed"
    assert [text.split(" cannot")[0] for text in refusals] == [
        "PyPostgresBackend()", "PyDurableEngine()"]
    assert all("already driving a runtime" in text for text in refusals)


RESUME_IN_ANOTHER_PROCESS = """
import json, sys
import _korvel as korvel
builder = korvel.PyFlowBuilder("w")
builder.then("a")
builder.wait_for_signal("gate", "go")
builder.then("b")
engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(sys.argv[1]))
calls = []
tasks = {"a": lambda x: calls.append("a"), "b": lambda x: calls.append("b") or {"b": x}}
status = engine.resume(builder.build(), "order-1", tasks)
print(json.dumps([status.status, status.output, calls]))
"""


def test_another_process_resumes_an_instance_this_one_parked(database_url):
    workflow = gated_workflow()
    engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(database_url))
    parked = engine.run(workflow, "order-1", 1, {"a": lambda x: x + 1})
    assert parked.status == "awaiting_signal"
    engine.send_signal("order-1", "go", {"ok": True})

    done = subprocess.run([sys.executable, "-c", RESUME_IN_ANOTHER_PROCESS, database_url],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == ["completed", {"b": {"ok": True}}, ["b"]]
    again = engine.resume(workflow, "order-1", {})
    assert (again.status, again.output) == ("completed", {"b": {"ok": True}})


@pytest.mark.server_restart
def test_engine_fails_while_the_server_is_down_and_works_again_after(database_url, monkeypatch):
    server = os.environ.get("KORVEL_TEST_PG_SERVER")
    if not server:
        pytest.skip("KORVEL_TEST_PG_SERVER is not set")
    monkeypatch.setenv("KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS", "500")
    workflow = gated_workflow()
    calls = []
    registry = {"a": lambda x: calls.append("a") or x + 1,
                "b": lambda x: calls.append("b") or [x]}
    engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(database_url))
    assert engine.run(workflow, "i", 1, registry).status == "awaiting_signal"

    # Giving up names the refusal of the server that stopped.
    timed_out = ('Backend error: pool timed out while waiting for an open connection: connection '
                 'to server at "127.0.0.1", port %d failed: Connection refused'
                 % urllib.parse.urlsplit(database_url).port)
    subprocess.run([server, "down"], check=True, timeout=120)
    try:
        for call, error in [
            (lambda: engine.send_signal("i", "go", 7), korvel.BackendError),
            (lambda: engine.pause("i"), korvel.BackendError),
            (lambda: engine.resume(workflow, "i", registry), korvel.WorkflowError),
            (lambda: engine.run(workflow, "j", 1, registry), korvel.WorkflowError),
        ]:
            with pytest.raises(error) as info:
                call()
            assert str(info.value) == timed_out
    finally:
        subprocess.run([server, "up"], check=True, timeout=120)

    engine.send_signal("i", "go", 7)
    done = engine.resume(workflow, "i", registry)
    assert (done.status, done.output) == ("completed", [7])
    assert calls == ["a", "b"]  # the result of `a` stored before the restart was kept


@pytest.mark.server_restart
def test_a_store_that_fails_inside_the_walk_does_not_end_the_workflow(database_url, monkeypatch):
    server = os.environ.get("KORVEL_TEST_PG_SERVER")
    if not server:
        pytest.skip("KORVEL_TEST_PG_SERVER is not set")
    # Long enough for a save made after the failure to reach the restarted server.
    monkeypatch.setenv("KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS", "60000")
    workflow = chain("a", "b")
    background = {}

    def restart_while_the_save_waits():
        wait_until(lambda: sessions(database_url, "wait_event_type = 'Lock'") == 1)
        # The save's session ends first, while the lock still holds it: the shutdown ends the
        # sessions one by one, and the holder's, ended first, would release the lock, letting the
        # save run on and commit before its own end.
        psql(database_url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                           "WHERE datname = current_database() AND wait_event_type = 'Lock'")
        subprocess.run([server, "down"], check=True, timeout=120)
        subprocess.run([server, "up"], check=True, timeout=120)

    def a(x):
        if not background:
            # Another session locks the instance's row, so that the save of this task's result
            # waits; its session is ended and the server restarts meanwhile.
            background["holder"] = subprocess.Popen(
                ["psql", "-X", "-d", database_url, "-c",
                 "BEGIN; SELECT 1 FROM korvel_workflow_snapshots WHERE instance_id = 'i' "
                 "FOR UPDATE; SELECT pg_sleep(600);"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: sessions(database_url, "wait_event = 'PgSleep'") == 1)
            background["restart"] = threading.Thread(target=restart_while_the_save_waits)
            background["restart"].start()
        return x + 1

    registry = {"a": a, "b": lambda x: [x]}
    engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(database_url))
    try:
        status = engine.run(workflow, "i", 1, registry)
    finally:
        if "restart" in background:
            background["restart"].join()
        if "holder" in background:
            background["holder"].kill()
            background["holder"].wait()
    assert status.status == "failed"
    assert status.error.startswith("Backend error: ")
    # The failure is not the instance's end: it stands where its last save left it.
    stored = subprocess.run(
        ["psql", "-X", "-A", "-t", "-d", database_url, "-c",
         "SELECT status FROM korvel_workflow_snapshots WHERE instance_id = 'i'"],
        check=True, capture_output=True, text=True, timeout=60)
    assert stored.stdout.strip() == "InProgress"
    done = engine.resume(workflow, "i", registry)
    assert (done.status, done.output) == ("completed", [2])


def test_a_snapshot_too_large_to_store_ends_the_instance_failed(database_url, monkeypatch, kt):
    # The tested build reads a row limit far below the server's gigabyte: a value stands in for a
    # hundred megabytes, whose snapshot grows with each task's result until a save would not fit.
    monkeypatch.setenv("KORVEL_TEST_PG_MAX_ROW_BYTES", "20000")
    calls = []
    registry = {t: (lambda t: lambda x: calls.append(t) or x)(t) for t in "abc"}
    workflow = chain("a", "b", "c")
    store = korvel.PyPostgresBackend(database_url)
    engine = korvel.PyDurableEngine(store)

    ended = engine.run(workflow, "big", "x" * 2000, registry)
    assert ended.status == "failed"
    assert re.fullmatch(r"Serialization error: snapshot too large to store: its row would take "
                        r"\d+ bytes, more than the 20000 bytes that fit in one PostgreSQL row",
                        ended.error), ended.error
    assert kt.stored_state(store, "big") == ("Failed", ended.error)
    assert calls == ["a", "b"]
    # The instance has ended: a resume reports it and runs nothing.
    again = engine.resume(workflow, "big", registry)
    assert (again.status, again.error) == ("failed", ended.error)
    assert calls == ["a", "b"]
    # Nothing too large was sent, so the store is as usable as before.
    done = engine.run(workflow, "small", "x", registry)
    assert (done.status, done.output) == ("completed", "x")


# A resume in a process of its own, so that one that never returns fails the test within seconds
# instead of holding up the suite: it prints its outcome and how often its tasks ran.
RESUME_IN_A_CHILD = """
import sys
import _korvel as korvel
url, first = sys.argv[1:3]
calls = []
builder = korvel.PyFlowBuilder("w")
if first == "delay":
    builder.delay("q", 0)
builder.then("a")
builder.then("b")
registry = {"a": lambda x: calls.append(x) or x + 1, "b": lambda x: calls.append(x) or x * 2}
engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(url))
try:
    status = engine.resume(builder.build(), "i", registry)
    print(status.status, len(calls), status.error, flush=True)
except Exception as error:
    print("raised", len(calls), error, flush=True)
"""


# A trigger makes the server skip every update of the instance row, which the upsert reports as
# no row written. That is the store failing: the resume answers with a storage error at once,
# having run at most the task it could not record, instead of taking the skipped write for done
# (or for another walk ahead) and going round for ever. Nothing is lost.
@pytest.mark.parametrize("first", ["task", "delay"])
def test_a_write_the_server_skips_fails_the_call(kt, database_url, first):
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    if first == "delay":
        workflow = build(("delay", "q", 0), ("then", "a"), ("then", "b"))
        assert durable.run(workflow, "i", 1, {}).status == "waiting"
        before = ("InProgress", None)
    else:
        workflow = chain("a", "b")

        def interrupted(x):
            raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            durable.run(workflow, "i", 1, {"a": interrupted})
        before = ("InProgress", "a")
    psql(database_url, SKIPPING_TRIGGER)
    with Child(RESUME_IN_A_CHILD, database_url, first) as child:
        outcome = child.line(timeout=15, fault="the resume never returned: a write the server "
                                               "skipped sends the walk round again and again")
    kind, calls, text = outcome.split(" ", 2)
    assert kind in ("failed", "raised"), outcome
    assert "the server wrote no row for a write that must write one" in text, \
        "the skipped write was not reported as one: " + outcome
    assert int(calls) <= 1, "the walk ran its task again after a skipped write: " + outcome
    assert kt.stored_state(store, "i")[0] == before[0]
    psql(database_url, "DROP TRIGGER skip_update ON korvel_workflow_snapshots")
    registry = {"a": lambda x: x + 1, "b": lambda x: x * 2}
    assert durable.resume(workflow, "i", registry).output == 4


# The server refuses every update of the instance row.
REFUSING_TRIGGER = """
CREATE FUNCTION refuse_update() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION 'refused by the test'; END $$;
CREATE TRIGGER refuse_update BEFORE UPDATE ON korvel_workflow_snapshots
  FOR EACH ROW EXECUTE FUNCTION refuse_update();
"""


# A branch task's result that the store fails to record is no failure of the task: its attempt
# succeeded, so its retry policy does not run it again. The call answers failed with the storage
# error, as in a chain, and the instance stays at its last saved step; once the fault is gone, a
# later call carries it on (running the task whose result was lost once more, as after a crash).
@pytest.mark.parametrize("fault", [pytest.param("outage", marks=pytest.mark.server_restart),
                                   "skipped", "refused"])
def test_a_branch_result_the_store_fails_to_record_is_no_task_failure(kt, database_url,
                                                                       monkeypatch, fault):
    monkeypatch.setenv("KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS", "500")
    retried = korvel.PyTaskMetadata(retries=korvel.PyRetryPolicy(5, 0.0, 1.0))
    workflow = build(("add_fork", [[("x", retried)], [("y", None)]], "join"))
    faults = contextlib.ExitStack()
    runs = []

    def x(value):
        if not runs:  # the store fails from now on
            if fault == "outage":
                faults.enter_context(server_down())
            else:
                psql(database_url, SKIPPING_TRIGGER if fault == "skipped" else REFUSING_TRIGGER)
        runs.append(value)
        return value + 1

    registry = {"x": x, "y": lambda value: value * 10, "join": lambda value: value}
    store = korvel.PyPostgresBackend(database_url)
    engine = korvel.PyDurableEngine(store)
    with faults:
        status = engine.run(workflow, "i", 1, registry)
    assert runs == [1], "a branch task ran again because its result could not be stored: %r" % runs
    assert status.status == "failed"
    assert status.error.startswith("Backend error: "), status.error
    if fault != "outage":
        trigger = "skip_update" if fault == "skipped" else "refuse_update"
        psql(database_url, "DROP TRIGGER %s ON korvel_workflow_snapshots" % trigger)
    assert kt.stored_state(store, "i")[0] == "InProgress"
    done = engine.resume(workflow, "i", registry)
    assert done.status == "completed"
    assert len(runs) == 2


NOT_WRITTEN = "Backend error: the server wrote no row for a write that must write one: "


def skip_rows(url, operation, table):
    """Makes the server skip every `operation` (UPDATE, DELETE) of a row of `table`: a trigger that
    returns NULL, which the write reports as no row changed."""
    psql(url, "CREATE OR REPLACE FUNCTION skip_row() RETURNS trigger LANGUAGE plpgsql "
              "AS $$ BEGIN RETURN NULL; END $$; "
              "CREATE TRIGGER skip_row BEFORE %s ON %s FOR EACH ROW EXECUTE FUNCTION skip_row()"
              % (operation, table))


def failure_of(call):
    """The error text of a store call that must fail: the failed answer's, or what it raised."""
    try:
        status = call()
    except (korvel.WorkflowError, korvel.BackendError) as error:
        return str(error)
    assert status.status == "failed", status.status
    return status.error


# A write that the server skips fails its call, and nothing else of the call's transaction commits
# (the COMMIT travels in the same flight as the write). The take of an event writes the instance's
# row and deletes the event: when the row's write is skipped, the event stays buffered (at a run's
# first wait too); when the delete is skipped, the instance stays at the wait. Once the server
# writes again, the one event settles the first wait, and no more.
@pytest.mark.parametrize("call, operation, table, skipped", [
    ("resume", "UPDATE", "korvel_workflow_snapshots", "INSERT INTO korvel_workflow_snapshots"),
    ("run", "UPDATE", "korvel_workflow_snapshots", "INSERT INTO korvel_workflow_snapshots"),
    ("resume", "DELETE", "korvel_workflow_events",
     "DELETE FROM korvel_workflow_events WHERE id = $1"),
], ids=["instance row at a resume", "instance row at a run's first wait", "event delete"])
def test_a_take_whose_write_the_server_skips_commits_nothing(database_url, call, operation, table,
                                                              skipped):
    workflow = build(("wait_for_signal", "first", "go"), ("then", "a"),
                     ("wait_for_signal", "second", "go"), ("then", "b"))
    calls = []
    registry = {t: (lambda t: lambda x: calls.append(t) or x)(t) for t in "ab"}
    durable = korvel.PyDurableEngine(korvel.PyPostgresBackend(database_url))
    if call == "resume":
        assert durable.run(workflow, "i", 1, registry).status == "awaiting_signal"
    durable.send_signal("i", "go", 7)
    skip_rows(database_url, operation, table)
    if call == "resume":
        text = failure_of(lambda: durable.resume(workflow, "i", registry))
    else:
        text = failure_of(lambda: durable.run(workflow, "i", 1, registry))
    assert text == NOT_WRITTEN + skipped, text
    psql(database_url, "DROP TRIGGER skip_row ON " + table)
    settled = durable.resume(workflow, "i", registry)
    assert (settled.status, calls) == ("awaiting_signal", ["a"]), \
        "the failed call committed part of its transaction: %s %s" % (settled.status, calls)


REQUEST_DELETE = "DELETE FROM korvel_workflow_signals WHERE instance_id = $1 AND kind = $2"


# The same for a pending request applied by a resume: the instance's row written and the request
# deleted in one transaction. A skip of either leaves the instance as it was and the request
# pending, to be applied once the server writes again.
@pytest.mark.parametrize("kind, operation, table, skipped", [
    ("cancel", "UPDATE", "korvel_workflow_snapshots", "UPDATE korvel_workflow_snapshots"),
    ("pause", "DELETE", "korvel_workflow_signals", REQUEST_DELETE),
    ("cancel", "DELETE", "korvel_workflow_signals", REQUEST_DELETE),
])
def test_a_request_applied_by_a_skipped_write_stays_pending(kt, database_url, kind, operation,
                                                            table, skipped):
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    workflow = build(("delay", "d", 0), ("then", "a"))
    calls = []
    registry = {"a": lambda x: calls.append(x) or x}
    assert durable.run(workflow, "i", 1, registry).status == "waiting"
    getattr(durable, kind)("i")
    skip_rows(database_url, operation, table)
    text = failure_of(lambda: durable.resume(workflow, "i", registry))
    assert text == NOT_WRITTEN + skipped, text
    assert kt.stored_state(store, "i")[0] == "InProgress", "the failed call applied the request"
    psql(database_url, "DROP TRIGGER skip_row ON " + table)
    applied = durable.resume(workflow, "i", registry)
    assert (applied.status, calls) == ({"pause": "paused", "cancel": "cancelled"}[kind], []), \
        "the failed call lost the request: %s %s" % (applied.status, calls)


# A row that the server hides from a locked read while a plain read finds it (a row-level security
# policy that lets the role update no instance row) is a store failure, not a missing instance: the
# run answers failed with it, and the instance stays where it was stored instead of being ended as
# "not found".
def test_a_row_hidden_from_the_lock_is_a_store_failure(kt, database_url, hidden_from_updates):
    calls = []
    registry = {t: (lambda t: lambda x: calls.append(t) or x)(t) for t in "ab"}
    durable = korvel.PyDurableEngine(korvel.PyPostgresBackend(hidden_from_updates))
    ended = durable.run(chain("a", "b"), "j", 1, registry)
    assert ended.status == "failed"
    assert ended.error.startswith("Backend error: the server hides from a locked read a row that "
                                  "a plain read finds: the row of instance 'j'"), ended.error
    assert calls == ["a"]
    assert kt.stored_state(korvel.PyPostgresBackend(database_url), "j") == ("InProgress", "a")


def test_a_signal_payload_that_cannot_be_stored_never_leaves_its_instance_waiting(
        database_url, monkeypatch, kt):
    # Each byte of a payload takes up to four in the snapshot that records its use (a decimal
    # element and a comma), so a payload well within the row limit can still never be taken.
    monkeypatch.setenv("KORVEL_TEST_PG_MAX_ROW_BYTES", "20000")
    too_large = (r"Serialization error: %s too large to store: its row would take \d+ bytes, "
                 r"more than the 20000 bytes that fit in one PostgreSQL row")
    workflow = build(("wait_for_signal", "gate", "go"), ("then", "b"))
    registry = {"b": lambda x: x}
    store = korvel.PyPostgresBackend(database_url)
    engine = korvel.PyDurableEngine(store)
    assert engine.run(workflow, "i", "x" * 3000, registry).status == "awaiting_signal"

    # No snapshot could hold it: refused when it is sent, and nothing is buffered.
    with pytest.raises(korvel.BackendError) as info:
        engine.send_signal("i", "go", "y" * 8000)
    assert re.fullmatch(too_large % "signal payload", str(info.value)), str(info.value)

    # It fits on its own, but not beside the instance's input: the resume that takes it ends the
    # instance Failed, and it leaves its queue with that end, so the next payload is reached.
    engine.send_signal("i", "go", "y" * 4000)
    engine.send_signal("i", "go", "small")
    ended = engine.resume(workflow, "i", registry)
    assert ended.status == "failed"
    assert re.fullmatch(too_large % "snapshot", ended.error), ended.error
    assert kt.stored_state(store, "i") == ("Failed", ended.error)
    again = engine.resume(workflow, "i", registry)
    assert (again.status, again.error) == ("failed", ended.error)
    done = engine.run(workflow, "i", "x" * 3000, registry)
    assert (done.status, done.output) == ("completed", "small")

    # A larger payload fits where little else is stored beside it (it ends the instance as its
    # output) and goes through.
    last = build(("wait_for_signal", "gate", "go"))
    assert engine.run(last, "j", 1, {}).status == "awaiting_signal"
    engine.send_signal("j", "go", "y" * 4500)
    assert engine.resume(last, "j", {}).status == "completed"
    done = engine.resume(last, "j", {})  # reads the stored output back
    assert (done.status, done.output) == ("completed", "y" * 4500)


# The largest payload that a send accepts can be taken by the smallest workflow that records one
# (a lone wait whose run was given None): the send measures the smallest real snapshot holding it,
# never less, whatever the payload's form and the id's length.
@pytest.mark.parametrize("form,id_length", [("text", 1), ("ints", 1), ("text", 3000)])
def test_the_largest_payload_a_send_accepts_can_be_taken(database_url, monkeypatch, form,
                                                         id_length):
    monkeypatch.setenv("KORVEL_TEST_PG_MAX_ROW_BYTES", "20000")
    payload = (lambda n: "x" * n) if form == "text" else (lambda n: [1000] * n)
    engine = korvel.PyDurableEngine(korvel.PyPostgresBackend(database_url))
    probe = "p" * id_length
    accepted, refused = 0, 20000
    while refused - accepted > 1:
        size = (accepted + refused) // 2
        try:
            engine.send_signal(probe, "go", payload(size))
            accepted = size
        except korvel.BackendError:
            refused = size
    workflow = build(("wait_for_signal", "gate", "go"))
    instance = "i" * id_length
    assert engine.run(workflow, instance, None, {}).status == "awaiting_signal"
    engine.send_signal(instance, "go", payload(accepted))
    done = engine.resume(workflow, instance, {})
    assert done.status == "completed", "a payload that the send accepted was refused: " + done.error
    assert engine.resume(workflow, instance, {}).output == payload(accepted)


NUL_REFUSED = ('Serialization error: %s "%s" holds a NUL character, which a PostgreSQL text value '
               "cannot hold")


# No PostgreSQL text value holds a NUL character. A call naming an instance id or a signal name
# that holds one is refused by the store before anything is sent, in words that say which id it
# is, the NUL shown escaped (the server's own refusal would name neither), and nothing is written.
# A wait whose signal name holds one is met by the walk that reaches it, the durable engine's or a
# worker's: the instance ends Failed with that text, as for any value the store can never hold,
# instead of failing every try. (A worker id with a NUL never reaches the store: `start` refuses
# it.)
def test_an_id_holding_nul_is_refused_naming_it(kt, database_url):
    store = korvel.PyPostgresBackend(database_url)
    durable = korvel.PyDurableEngine(store)
    calls = []
    registry = {t: (lambda t: lambda x: calls.append(t) or x)(t) for t in "ab"}
    instance = NUL_REFUSED % ("instance id", r"i\u0000x")
    signal = NUL_REFUSED % ("signal name", r"go\u0000x")
    refused = [
        (lambda: durable.run(gated_workflow(), "i\0x", 1, registry), instance),
        (lambda: durable.resume(gated_workflow(), "i\0x", registry), instance),
        (lambda: durable.pause("i\0x"), instance),
        (lambda: durable.cancel("i\0x"), instance),
        (lambda: durable.unpause("i\0x"), instance),
        (lambda: durable.send_signal("i\0x", "go", 1), instance),
        (lambda: durable.send_signal("i", "go\0x", 1), signal),
        # A run that would park at such a wait at once: its first save is refused.
        (lambda: durable.run(build(("wait_for_signal", "gate", "go\0x")), "i", 1, {}), signal),
    ]
    for call, message in refused:
        with pytest.raises(korvel.WorkflowError) as info:
            call()
        assert str(info.value) == message
    assert calls == []
    written = subprocess.run(
        ["psql", "-X", "-A", "-t", "-d", database_url, "-c",
         "SELECT (SELECT count(*) FROM korvel_workflow_snapshots)"
         " + (SELECT count(*) FROM korvel_workflow_signals)"
         " + (SELECT count(*) FROM korvel_workflow_events)"
         " + (SELECT count(*) FROM korvel_task_claims)"],
        check=True, capture_output=True, text=True, timeout=60)
    assert written.stdout.strip() == "0"

    steps = (("then", "a"), ("wait_for_signal", "gate", "go\0x"), ("then", "b"))
    ended = durable.run(build(*steps), "d", 1, registry)
    assert (ended.status, ended.error) == ("failed", signal)
    assert kt.stored_state(store, "d") == ("Failed", signal)

    pooled = build(("delay", "start", 0), *steps)
    assert durable.run(pooled, "p", 1, registry).status == "waiting"
    worker = korvel.PyWorker("w1", store, poll_interval_secs=0.02).start([(pooled, registry)])
    try:
        wait_until(lambda: kt.stored_state(store, "p")[0] != "InProgress")
    finally:
        worker.shutdown()
        worker.join()
    assert kt.stored_state(store, "p") == ("Failed", signal)
    assert calls == ["a", "a"]
