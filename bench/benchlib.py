"""Shared helpers for the side-by-side benchmarks: start build/tolvane on a
free port with a data folder of its own, time requests, read the server's
memory, and summarise runs. Run the benchmarks with Debian's python3."""
import http.client
import os
import socket
import statistics
import subprocess
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BIN = os.environ.get("TOLVANE_BIN") or os.path.join(ROOT, "build", "tolvane")


def build_server():
    """Builds build/tolvane (Release) unless TOLVANE_BIN names another binary."""
    if os.environ.get("TOLVANE_BIN"):
        return
    if not os.path.exists(os.path.join(ROOT, "build", "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build"), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DTOLVANE_TESTS=OFF"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "-j2", "--target", "tolvane",
                    "tolvane-pdf"], check=True, stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """One keep-alive connection to a server on loopback."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def request(self, method, path, body=None):
        """(status, body bytes, seconds from sending to the last byte)."""
        headers = {"content-type": "application/json"} if body is not None else {}
        t = time.perf_counter()
        self.conn.request(method, path, body=body, headers=headers)
        r = self.conn.getresponse()
        data = r.read()
        return r.status, data, time.perf_counter() - t

    def close(self):
        self.conn.close()


class Server:
    def __init__(self, base_dir):
        self.base_dir = base_dir
        self.port = free_port()
        env = dict(os.environ, PORT=str(self.port))
        env.pop("ANTHROPIC_API_KEY", None)
        self.proc = subprocess.Popen([BIN, "--base-dir", base_dir], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.proc.stdout.readline().decode()
        if "running on" not in line:
            raise RuntimeError("server did not start: " + line)
        # Access lines are not read from here on: send them nowhere.
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)
        self.client = Client(self.port)

    def request(self, method, path, body=None):
        return self.client.request(method, path, body)

    def memory_kb(self, key):
        """VmRSS or VmHWM of the server process, in kB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def reset_peak(self):
        """Resets VmHWM to the current size, so a later read is this peak."""
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def stop(self):
        self.client.close()
        self.proc.terminate()
        self.proc.wait(10)
        self.drain.wait(10)


def load_note():
    with open("/proc/loadavg") as f:
        return "load average %s (%d cores)" % (" ".join(f.read().split()[:3]), os.cpu_count())


def summary(label, seconds):
    s = sorted(seconds)
    med = statistics.median(s)
    print("%-44s median %9.2f ms  min %9.2f ms  max %9.2f ms  (%d runs)" % (
        label, med * 1000, s[0] * 1000, s[-1] * 1000, len(s)))
    return med


def ratio(label, slow, fast):
    print("%-44s %.2fx" % (label, slow / fast))
