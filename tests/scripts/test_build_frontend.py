"""scripts/build-frontend refuses, naming what is missing, to go on without
node, without npm or with a node older than the front end's build tools
accept; it never lets ./run serve without the front end it was asked for.
Each case stops before the script installs or builds anything."""
import json
import os
import shutil
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "build-frontend")


def needed():
    """package.json's oldest Node.js, as (major, minor)."""
    with open(os.path.join(REPO, "frontend-react", "package.json")) as f:
        bound = json.load(f)["engines"]["node"]
    assert bound.startswith(">="), bound
    parts = [int(x) for x in bound[2:].strip().split(".")] + [0]
    return bound[2:].strip(), parts[0], parts[1]


@pytest.fixture
def tools(tmp_path):
    """A PATH with the plain tools the script uses, and a way to add a node
    that reports a given version and an npm that only says it was called."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ["dirname", "sed"]:
        os.symlink(shutil.which(tool), bin_dir / tool)
    real_node = shutil.which("node")

    def add_node(version):
        assert real_node, "node is installed by scripts/install-deps run"
        (bin_dir / "node").write_text(
            f'#!/bin/sh\nif [ "$1" = -p ]; then echo {version}; exit 0; fi\nexec {real_node} "$@"\n')
        (bin_dir / "node").chmod(0o755)

    def add_npm():
        (bin_dir / "npm").write_text('#!/bin/sh\necho "npm was called: $*" >&2\nexit 3\n')
        (bin_dir / "npm").chmod(0o755)

    def run():
        return subprocess.run(["/bin/sh", SCRIPT], capture_output=True, text=True,
                              env={"PATH": str(bin_dir), "HOME": str(tmp_path)})

    return add_node, add_npm, run


def test_without_node_it_fails_and_says_node_is_missing(tools):
    _, add_npm, run = tools
    add_npm()
    p = run()
    assert p.returncode == 1, p
    assert "node (Node.js) is not installed" in p.stderr and "--no-frontend" in p.stderr
    assert "npm was called" not in p.stderr


def test_without_npm_it_fails_and_says_npm_is_missing(tools):
    add_node, _, run = tools
    add_node("22.12.0")
    p = run()
    assert p.returncode == 1, p
    assert "npm is not installed" in p.stderr


def test_an_older_node_fails_naming_both_versions(tools):
    add_node, add_npm, run = tools
    bound, major, minor = needed()
    old = f"{major}.{minor - 1}.99" if minor else f"{major - 1}.99.0"
    add_node(old)
    add_npm()
    p = run()
    assert p.returncode == 1, p
    assert f"node {old} " in p.stderr and "too old" in p.stderr and f"need node {bound} or later" in p.stderr
    assert "npm was called" not in p.stderr


@pytest.mark.parametrize("newer", [False, True])
def test_the_oldest_node_accepted_and_newer_ones_pass_the_check(tools, newer):
    add_node, add_npm, run = tools
    bound, major, minor = needed()
    add_node(f"{major + 4}.0.0" if newer else f"{major}.{minor}.0")
    add_npm()
    p = run()
    # Past the check the script goes on to install or build (which the
    # stand-in npm and the missing npx refuse), or finds all up to date.
    assert "too old" not in p.stderr and "not installed" not in p.stderr, p.stderr
