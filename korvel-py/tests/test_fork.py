"""After fork(), what holds connections, threads or locks stays with the process that made it.

A child refuses at once to use an engine, a store object, a worker or a worker handle made by its
parent, and neither using nor dropping them there touches the parent's connections or threads;
plain values work in the child, and objects made in the child work as anywhere.
"""

import subprocess
import sys
import textwrap

# Long enough never to pass during a test; only turns a hang into a failure.
LIMIT = 60

SCENARIO = textwrap.dedent(
    """
    import gc, os, subprocess, sys, threading, time
    import _korvel as korvel
    import _korvel_testing as kt

    url = sys.argv[1]
    parent_url = url + "?application_name=korvel-parent"
    LIMIT = %d

    def parent_sessions():
        query = ("SELECT pid FROM pg_stat_activity WHERE application_name = 'korvel-parent' "
                 "ORDER BY pid")
        return set(subprocess.run(["psql", "-X", "-At", "-d", url, "-c", query], check=True,
                                  capture_output=True, text=True).stdout.split())

    builder = korvel.PyFlowBuilder("forked")
    builder.then("a")
    builder.then("b")
    workflow = builder.build()
    times_ten = {"a": lambda x: x + 1, "b": lambda x: x * 10}

    store = korvel.PyPostgresBackend(parent_url)
    engine = korvel.PyDurableEngine(store)
    worker = korvel.PyWorker("w1", store, poll_interval_secs=0.05)
    handle = worker.start([])
    memory = korvel.PyInMemoryBackend()
    memory_engine = korvel.PyDurableEngine(memory)
    memory_handle = korvel.PyWorker("w2", memory, poll_interval_secs=0.05).start([])
    done_before = memory_engine.run(workflow, "m", 1, times_ten)

    # A durable run stands inside its first task, on another thread, while the process forks.
    entered, go, ended = threading.Event(), threading.Event(), {}
    def first(x):
        entered.set()
        go.wait(LIMIT)
        return x + 1
    runner = threading.Thread(
        target=lambda: ended.setdefault("status", engine.run(workflow, "i", 1,
                                                             dict(times_ten, a=first))))
    runner.start()
    assert entered.wait(LIMIT)
    sessions = parent_sessions()

    pid = os.fork()
    if pid == 0:
        failures = []
        def refused(name, call):
            began = time.monotonic()
            try:
                call()
            except RuntimeError as error:
                if "made before a fork" not in str(error):
                    failures.append("%%s: %%s" %% (name, error))
            else:
                failures.append(name + ": no error")
            if time.monotonic() - began > 1:
                failures.append(name + ": took more than a second")
        inherited = {
            "engine.run": lambda: engine.run(workflow, "c", 1, times_ten),
            "engine.pause": lambda: engine.pause("i"),
            "memory engine.resume": lambda: memory_engine.resume(workflow, "m", times_ten),
            "engine from store": lambda: korvel.PyDurableEngine(store),
            "engine from memory": lambda: korvel.PyDurableEngine(memory),
            "worker from store": lambda: korvel.PyWorker("c", store),
            "worker.start": lambda: worker.start([]),
            "handle.pause_workflow": lambda: handle.pause_workflow("i"),
            "handle.send_signal": lambda: memory_handle.send_signal("m", "s", 1),
            "handle.shutdown": handle.shutdown,
            "handle.join": handle.join,
            "memory handle.join": memory_handle.join,
        }
        for name, call in inherited.items():
            refused(name, call)
        # Plain values work, and so does what the child makes itself.
        if korvel.PyWorkflowEngine().run(workflow, 1, times_ten) != 20:
            failures.append("in-process engine")
        if (done_before.output, done_before.is_completed()) != (20, True):
            failures.append("status")
        own = korvel.PyDurableEngine(korvel.PyPostgresBackend(url))
        if own.run(workflow, "child", 1, times_ten).output != 20:
            failures.append("engine made in the child")
        own_handle = korvel.PyWorker("c", korvel.PyInMemoryBackend()).start([])
        own_handle.shutdown()
        own_handle.join()
        for failure in failures:
            print(failure, file=sys.stderr)
        # A normal exit frees the inherited objects and runs the workers' exit hook.
        sys.exit(1 if failures else 0)

    deadline = time.monotonic() + LIMIT
    while True:
        reaped, code = os.waitpid(pid, os.WNOHANG)
        if reaped:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            sys.exit("the child hangs")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(code) == 0, "the child failed"
    go.set()
    runner.join(LIMIT)
    status = ended["status"]
    assert (status.is_completed(), status.output) == (True, 20), (status.status, status.error)
    assert kt.stored_state(store, "i") == ("Completed", 20)
    try:
        handle.pause_workflow("nobody")
    except korvel.BackendError as error:
        assert str(error) == "Snapshot not found: nobody", error
    lost = sessions - parent_sessions()
    assert not lost, "the child ended sessions of the parent: %%s" %% lost
    for each in (handle, memory_handle):
        each.shutdown()
        each.join()
    print("parent done")
    """
    % LIMIT
)


def test_fork_child_refuses_inherited_objects_and_parent_goes_on(database_url):
    done = subprocess.run([sys.executable, "-c", SCENARIO, database_url], capture_output=True,
                          text=True, timeout=3 * LIMIT)
    assert (done.returncode, done.stdout, done.stderr) == (0, "parent done\n", "")
