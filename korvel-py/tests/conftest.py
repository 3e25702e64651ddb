"""Shared fixtures for the _korvel tests.

The module under test comes from PYTHONPATH (the build's python/ directory). `_korvel_testing` is
the test-support module built next to it; it exposes internal pieces (codec, single task calls,
status conversion, ...) and shares the classes of `_korvel`.
"""

import pytest

import _korvel as korvel


@pytest.fixture(scope="session")
def kt():
    return pytest.importorskip("_korvel_testing")


@pytest.fixture
def engine():
    return korvel.PyWorkflowEngine()


def chain(*task_ids, name="w"):
    """A workflow of tasks run one after another."""
    builder = korvel.PyFlowBuilder(name)
    for task_id in task_ids:
        builder.then(task_id)
    return builder.build()
