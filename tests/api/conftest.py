import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from fake_model import FakeModel  # noqa: E402
from tolvane_server import Server  # noqa: E402


@pytest.fixture(scope="module")
def fake():
    """The fake Messages API, one per test file."""
    with FakeModel() as f:
        yield f


@pytest.fixture(scope="module")
def srv(fake):
    """A server pointed at the fake model; files that need another set-up
    define their own `srv`."""
    with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "sk-test"}) as s:
        yield s


@pytest.fixture(autouse=True)
def _reset_fake(request):
    # Every test starts with an empty answer queue and request log.
    if "fake" in request.fixturenames:
        request.getfixturevalue("fake").reset()
    yield
