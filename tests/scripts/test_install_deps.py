"""The package sets of scripts/install-deps, read from the script itself.

`run` is what ./run installs on a fresh machine. What apt would install for
it there (worked out by apt itself against an empty package database) must
hold every file the server's build and the running server read, and no
package that only the tests use. The front end's build tools must accept the
Node.js that set brings.
"""
import json
import os
import re
import shlex
import shutil
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "install-deps")
BIN = os.path.abspath(os.environ.get("TOLVANE_BIN") or os.path.join(REPO, "build", "tolvane"))
BUILD = os.path.dirname(BIN)
PROGRAMS = [BIN, os.path.join(BUILD, "tolvane-pdf")]

# The tools of the test suite, CI and the fuzzers, which ./test must install,
# and what they are made of. ./run installs none of these, not even as
# another package's dependency.
TEST_TOOLS = [
    "libgtest-dev", "libgmock-dev", "clang", "libclang-rt-14-dev", "python3-pytest", "python3-hypothesis",
    "python3-jsonschema", "python3-openpyxl", "python3-docx", "python3-reportlab", "poppler-utils",
    "libreoffice-calc-nogui", "libreoffice-writer-nogui", "chromium", "chromium-driver", "zip", "unzip", "curl",
]
TEST_TOOL_PARTS = ["googletest", "clang-14", "libreoffice-core", "chromium-common"]
# The test set lists the interpreter the tests run on; Debian's npm brings it
# too (node-gyp needs it), so ./run installs it where it installs npm.
SHARED = {"python3"}

# The memo PDF's Unicode fonts, from their default folder (TOLVANE_FONT_DIR).
MEMO_FONTS = ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
              "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"]


def listed(name):
    p = subprocess.run([SCRIPT, "--list", name], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    names = p.stdout.split()
    assert names and len(names) == len(set(names)), p.stdout
    return names


@pytest.fixture(scope="module")
def fresh_run():
    """Package -> version apt installs for `run` on a machine without any."""
    run = listed("run")
    p = subprocess.run(["apt-get", "-s", "-o", "Dir::State::status=/dev/null",
                        "install", "--no-install-recommends", *run],
                       capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    assert p.returncode == 0, p.stdout + p.stderr
    installs = dict(re.findall(r"^Inst (\S+) \((\S+)", p.stdout, re.M))
    assert set(run) <= set(installs), sorted(set(run) - set(installs))
    return installs


def owners(paths):
    """File -> the packages dpkg says own it, [] for none. Merged /usr: dpkg
    may know a file by its /lib or by its /usr/lib name, or by the name a
    link leads to; each is asked in turn, all files at once."""
    def variants(path):
        names = []
        for p in [path, os.path.normpath(path), os.path.realpath(path)]:
            for q in [p, p[4:] if p.startswith("/usr/") else "/usr" + p]:
                if q not in names:
                    names.append(q)
        return names

    found = {path: [] for path in paths}
    names = {path: variants(path) for path in paths}
    for turn in range(max((len(v) for v in names.values()), default=0)):
        asked = {}
        for path, candidates in names.items():
            if not found[path] and turn < len(candidates):
                asked.setdefault(candidates[turn], []).append(path)
        if not asked:
            break
        out = subprocess.run(["dpkg-query", "-S", *asked], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("diversion by") or ": " not in line:
                continue
            packages, name = line.rsplit(": ", 1)
            for path in asked.get(name, []):
                found[path] = sorted({p.strip().split(":")[0] for p in packages.split(",")})
    return found


def server_build_files():
    """The system files the server's build read (headers of every object of
    the server, its PDF helper and their libraries; the compiler and the
    libraries they link) and those the programs load or open when they run."""
    assert os.path.isfile(os.path.join(BUILD, "build.ninja")), "no Ninja build of the server in " + BUILD
    files = set()
    deps = subprocess.run(["ninja", "-C", BUILD, "-t", "deps"], capture_output=True, text=True, check=True).stdout
    objects = 0
    ours = False
    for line in deps.splitlines():
        if not line.startswith(" "):
            ours = line.startswith("CMakeFiles/tolvane")  # tolvane_<module>.dir, tolvane.dir, tolvane-pdf.dir
            objects += ours
        elif ours and line.strip().startswith("/"):
            files.add(line.strip())
    assert objects > 10, "the server's objects are not built in " + BUILD
    for target in ["tolvane", "tolvane-pdf"]:
        commands = subprocess.run(["ninja", "-C", BUILD, "-t", "commands", target],
                                  capture_output=True, text=True, check=True).stdout.splitlines()
        link = shlex.split(commands[-1].split("&&")[1])
        files.add(os.path.realpath(shutil.which(link[0])))
        files.update(arg for arg in link if arg.startswith("/") and not arg.startswith(BUILD))
    for program in PROGRAMS:
        ldd = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
        files.update(re.findall(r"(/\S+) \(0x", ldd))
    files.update(MEMO_FONTS)
    for tool in ["cmake", "ninja", "pkg-config"]:
        files.add(os.path.realpath(shutil.which(tool)))
    return {f for f in files if not f.startswith(REPO + "/") and not f.startswith(BUILD + "/")}


def test_each_set_lists_and_unknown_sets_are_refused():
    run, test, bench = listed("run"), listed("test"), listed("bench")
    assert set(run) < set(test) < set(bench)
    for args in (["--list", "tests"], ["--list"], ["everything"]):
        p = subprocess.run([SCRIPT, *args], capture_output=True, text=True)
        assert p.returncode == 2 and "usage" in p.stderr, (args, p.returncode, p.stderr)


def test_run_installs_no_test_only_package(fresh_run):
    run, test = set(listed("run")), set(listed("test"))
    assert not set(TEST_TOOLS) - test, "./test would not install " + ", ".join(sorted(set(TEST_TOOLS) - test))
    test_only = (test - run - SHARED) | set(TEST_TOOLS) | set(TEST_TOOL_PARTS)
    pulled = sorted(set(fresh_run) & test_only)
    assert not pulled, "./run would install test-only packages: " + ", ".join(pulled)


def test_run_installs_every_file_the_server_build_reads(fresh_run):
    files = server_build_files()
    assert any(f.endswith("/boost/json.hpp") for f in files), "the headers the server includes are missing"
    unowned = []
    outside = {}
    for path, packages in sorted(owners(files).items()):
        if not packages:
            unowned.append(path)
        elif not set(packages) & set(fresh_run):
            outside[path] = packages
    assert not unowned, "files no Debian package installs: " + ", ".join(unowned)
    assert not outside, "./run does not install what these come from: " + json.dumps(outside, indent=1)


def upstream(debian_version):
    """18.20.4+dfsg-1~deb12u3 -> (18, 20, 4)"""
    m = re.match(r"(?:\d+:)?(\d+)\.(\d+)\.(\d+)", debian_version)
    assert m, debian_version
    return tuple(int(x) for x in m.groups())


def satisfies(version, wanted):
    """Whether an npm "engines" range holds version (major, minor, patch).
    Knows ||, space-joined bounds, >= > <= < = ^ ~ and x-ranges; anything
    else is an error, never a pass."""
    def holds(bound):
        m = re.fullmatch(r"(>=|<=|>|<|=|\^|~)?v?(\*|x|X|\d+)(?:\.(\*|x|X|\d+))?(?:\.(\*|x|X|\d+))?", bound)
        if not m:
            raise ValueError(f"engine range not understood: {wanted!r}")
        nums = []
        for part in m.groups()[1:]:
            if part is None or not part.isdigit():
                break
            nums.append(int(part))
        op, n = m.group(1) or "", len(nums)
        if n == 0:
            return op in ("", "=", ">=", "<=", "^", "~")
        low = tuple(nums + [0] * (3 - n))
        head = version[:n]
        if op in ("", "="):
            return head == tuple(nums)
        if op == ">=":
            return version >= low
        if op == ">":
            return head > tuple(nums)
        if op == "<":
            return version < low
        if op == "<=":
            return head <= tuple(nums)
        keep = min(n, 2) if op == "~" else next((i for i, x in enumerate(nums) if x), n - 1) + 1
        return version >= low and version[:keep] == tuple(nums[:keep])

    # Every bound is read, even after one that decides.
    alternatives = [re.sub(r"(>=|<=|>|<|=|\^|~)\s+", r"\1", a.strip()).split() or ["*"] for a in wanted.split("||")]
    return any([all([holds(b) for b in bounds]) for bounds in alternatives])


def test_engine_ranges_are_read_as_npm_reads_them():
    node18 = (18, 20, 4)
    assert satisfies(node18, "^18.0.0 || ^20.0.0 || >=22.0.0")
    assert not satisfies(node18, "^20.19.0 || >=22.12.0")
    assert satisfies(node18, ">= 16") and not satisfies(node18, ">=20")
    assert satisfies(node18, "6.* || 8.* || >= 10.*") and satisfies(node18, "*")
    assert not satisfies(node18, "^10 || ^12 || ^13.7") and satisfies(node18, "^14.18.0 || >=16.0.0")
    assert not satisfies(node18, ">18") and satisfies(node18, ">17") and satisfies(node18, "~18.20")
    assert not satisfies(node18, "~18.21") and not satisfies(node18, "<=17")
    for odd in ["16 - 20", "^18 || 16 - 20", ">=18 <=x20"]:
        with pytest.raises(ValueError):
            satisfies(node18, odd)


def test_front_end_build_tools_accept_the_node_run_installs(fresh_run):
    node = upstream(fresh_run["nodejs"])
    assert "npm" in fresh_run
    front = os.path.join(REPO, "frontend-react")
    with open(os.path.join(front, "package.json")) as f:
        package = json.load(f)
    assert satisfies(node, package["engines"]["node"]), (fresh_run["nodejs"], package["engines"])
    with open(os.path.join(front, "package-lock.json")) as f:
        locked = json.load(f)["packages"]
    refused = {name: entry["engines"]["node"] for name, entry in locked.items()
               if isinstance(entry.get("engines"), dict) and "node" in entry["engines"]
               and not satisfies(node, entry["engines"]["node"])}
    assert len(locked) > 100
    assert not refused, f"Node.js {fresh_run['nodejs']} is refused by: " + json.dumps(refused, indent=1)
