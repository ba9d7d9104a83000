"""A Relaygate domain of its own for one test: private configuration and
runtime directories, a free port, and the `relaygate` tool run against it.

The directories reach the tool and the service host only through the child
processes' environment, so tests can run in parallel.
"""

import contextlib
import fcntl
import itertools
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import test_processes

_serial = itertools.count()


_LOWEST_PORT = 10000
_held_ports = {}   # port -> its lock file, held until the process ends


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return low if low > _LOWEST_PORT + 1000 else 32768


def _reserve(port):
    """Takes the port's lock file, which the tests of every language share
    (as the C++ tests' TestEnvironment::freePort does); False when another
    test process holds it."""
    directory = os.path.join(tempfile.gettempdir(), "relaygate-test-ports")
    with contextlib.suppress(FileExistsError):
        os.mkdir(directory, 0o1777)
    with contextlib.suppress(OSError):
        os.chmod(directory, 0o1777)
    try:
        fd = os.open(os.path.join(directory, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW,
                     0o666)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_ports[port] = fd
    return True


def _bindable(port):
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    """A port on 127.0.0.1 that is free now, below the kernel's ephemeral
    range: a port that bind(0) hands out may meanwhile become the source port
    of an outgoing connection, or be handed to another test running beside
    this one.  Test processes agree through a lock file per port."""
    chooser = random.SystemRandom()
    for _ in range(1000):
        port = chooser.randrange(_LOWEST_PORT, _ephemeral_start())
        if port not in _held_ports and _reserve(port) and _bindable(port):
            return port
    raise RuntimeError("no free port below the ephemeral range")


def wait_until(predicate, timeout=30.0, interval=0.1):
    """The predicate's first true value, or None once the timeout passed."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(interval)


def _thread_states(pid):
    states = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return states
    for task in tasks:
        with contextlib.suppress(OSError, IndexError):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
    return states


def stop_process(pid, timeout=30.0):
    """SIGSTOP, and back once every thread of the process has stopped: the
    stop takes hold only when the thread chosen for the signal next runs,
    and on a busy machine the others serve requests meanwhile."""
    os.kill(pid, signal.SIGSTOP)
    stopped = wait_until(lambda: all(state in ("T", "t") for state in _thread_states(pid)),
                         timeout=timeout, interval=0.01)
    if not stopped:
        raise AssertionError("process %d did not stop within %s s" % (pid, timeout))


class IsolatedDomain:
    def __init__(self, tool, service_host=None, extra_keys=None, path_dirs=()):
        self.tool = tool
        self.root = tempfile.mkdtemp(prefix="relaygate-tooltest-")
        self.config_dir = os.path.join(self.root, "config")
        self.runtime_dir = os.path.join(self.root, "run")
        os.mkdir(self.config_dir, 0o700)
        os.mkdir(self.runtime_dir, 0o700)
        self.domain = "tooltest-%d-%d" % (os.getpid(), next(_serial))
        self.port = free_port()
        keys = {"ListeningPort": str(self.port)}
        if service_host is not None:
            keys["ServiceHost"] = service_host
        keys.update(extra_keys or {})
        self.write_config(keys)
        self.env = dict(os.environ)
        self.env.pop("RELAYGATE_SERVICE_HOST", None)
        self.env["RELAYGATE_CONFIG_DIR"] = self.config_dir
        self.env["RELAYGATE_RUNTIME_DIR"] = self.runtime_dir
        if path_dirs:
            self.env["PATH"] = os.pathsep.join(list(path_dirs) + [self.env.get("PATH", "")])
        # Whatever this domain's children start, hosts included, carries the
        # root's name: close() ends it all, whether it holds the lock or not.
        test_processes.mark(self.env, self.root)
        self._children = []

    # -- configuration and files -------------------------------------------

    def write_config(self, keys):
        with open(os.path.join(self.config_dir, self.domain + ".ini"), "w") as f:
            f.write("[Relaygate]\n")
            for name, value in keys.items():
                f.write("%s=%s\n" % (name, value))

    @property
    def lock_path(self):
        return os.path.join(self.runtime_dir, self.domain + ".lock")

    def lock_is_held(self):
        """True while some process holds the domain's lock (the starter's
        contract), probed without taking it for longer than the probe."""
        try:
            fd = os.open(self.lock_path, os.O_RDONLY)
        except FileNotFoundError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        else:
            fcntl.flock(fd, fcntl.LOCK_UN)
            return False
        finally:
            os.close(fd)

    # -- running the tool ---------------------------------------------------

    def args(self, command, *rest):
        return [self.tool, command] + list(rest) + ["--domain", self.domain]

    def run(self, command, *rest, input=None, timeout=90):
        return subprocess.run(self.args(command, *rest), input=input, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=timeout)

    def spawn(self, command, *rest):
        child = subprocess.Popen(self.args(command, *rest), env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._children.append(child)
        return child

    def status(self):
        """The tool's status as JSON, or None when it printed none."""
        result = self.run("status", "--json", timeout=30)
        try:
            return json.loads(result.stdout)
        except ValueError:
            return None

    def subscribers(self, topic):
        status = self.status()
        if not status or status.get("state") != "up":
            return 0
        for entry in status.get("topics", []):
            if entry.get("topic") == topic:
                return entry.get("subscribers", 0)
        return 0

    def listen(self, topics, *flags):
        """Starts `relaygate listen` and returns once the service counts a
        subscriber for every topic, so that a post cannot race it."""
        child = self.spawn("listen", *(list(topics) + list(flags)))
        ready = wait_until(lambda: child.poll() is not None or
                           all(self.subscribers(t) >= 1 for t in topics), timeout=60)
        if child.poll() is not None or not ready:
            out, err = child.communicate(timeout=30) if child.poll() is not None else ("", "")
            raise AssertionError("listen did not subscribe to %r (status %r): %s%s"
                                 % (topics, child.returncode, out, err))
        return child

    # -- cleaning up --------------------------------------------------------

    def close(self):
        for child in self._children:
            if child.poll() is None:
                child.kill()
            child.communicate()
        if self.lock_is_held():
            subprocess.run([self.tool, "stop", "--domain", self.domain, "--timeout", "20"],
                           env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        # A host the stop did not reach: one still starting when its tool
        # was killed (it would take the lock in a runtime folder it makes
        # anew), one started outside the starter, one that would not stop.
        test_processes.end_marked(test_processes.OWNER_VARIABLE, self.root)
        if self.lock_is_held():
            # The lock file names its holder; never leave a service behind.
            with contextlib.suppress(Exception):
                with open(self.lock_path) as f:
                    os.kill(int(f.read().strip()), signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
