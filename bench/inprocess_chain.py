"""In-process engine overhead on a 1,000-task chain.

Runs a chain of 1,000 tasks with PyWorkflowEngine and, as the reference, a plain Python loop that
calls the same functions with the same JSON round trip per step (json.loads of the previous text,
the call, json.dumps of the result). The two take turns in each of several repetitions; prints the
best time of each and the ratio engine / loop. Informational: it never fails on speed.
"""

import json
import time

from _korvel import PyFlowBuilder, PyWorkflowEngine

TASKS = 1_000
REPEATS = 25


def step(value):
    return {"n": value["n"] + 1, "tag": value["tag"]}


def build_chain():
    builder = PyFlowBuilder("chain")
    for i in range(TASKS):
        builder.then(f"t{i}")
    return builder.build()


def plain_loop(functions, initial):
    text = json.dumps(initial)
    for function in functions:
        text = json.dumps(function(json.loads(text)))
    return json.loads(text)


def best_of_each(runs):
    """The best time and the last result of each run, the runs taking turns in every repetition
    so that a change in the machine's load during the measurement reaches all of them alike."""
    best = [float("inf")] * len(runs)
    results = [None] * len(runs)
    for _ in range(REPEATS):
        for i, run in enumerate(runs):
            started = time.perf_counter()
            results[i] = run()
            best[i] = min(best[i], time.perf_counter() - started)
    return list(zip(best, results))


def main():
    workflow = build_chain()
    registry = {f"t{i}": step for i in range(TASKS)}
    functions = [registry[f"t{i}"] for i in range(TASKS)]
    initial = {"n": 0, "tag": "bench"}
    engine = PyWorkflowEngine()

    (engine_time, engine_result), (loop_time, loop_result) = best_of_each(
        [lambda: engine.run(workflow, initial, registry), lambda: plain_loop(functions, initial)]
    )
    assert engine_result == loop_result == {"n": TASKS, "tag": "bench"}

    print(f"in-process engine, {TASKS}-task chain: {engine_time * 1e3:8.2f} ms "
          f"({engine_time / TASKS * 1e6:.2f} us/task)")
    print(f"reference: plain Python loop with json per step: {loop_time * 1e3:8.2f} ms "
          f"({loop_time / TASKS * 1e6:.2f} us/task)")
    print(f"ratio engine / loop: {engine_time / loop_time:.2f}")


if __name__ == "__main__":
    main()
