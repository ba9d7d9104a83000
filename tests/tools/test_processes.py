"""Every process a tool test starts, detached service hosts included, carries
two marks in its environment: the test's own (a folder only that test
uses) and the ctest run's.  A daemon keeps the environment it was started
with, so a test can end all it started, and a check at the end of the run
can find what some test left, without touching another run's processes.
"""

import os
import signal
import sys
import time

OWNER_VARIABLE = "RELAYGATE_TEST_OWNER"
RUN_VARIABLE = "RELAYGATE_TEST_RUN"
PROCESS_VARIABLE = "RELAYGATE_TEST_PROCESS"   # the test process, "<pid>-<start time>"

# How long a process that was asked to stop (SIGTERM) may take before it
# is killed; a stopping relaygated writes its sanitizer reports meanwhile.
STOP_SECONDS = float(os.environ.get("RELAYGATE_TEST_STOP_SECONDS", "20"))


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command's name (state
    first), or None once the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text.rsplit(")", 1)[1].split()


def _command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def process_tag(pid):
    """<pid>-<start time> (a pid alone may be reused), or None once gone."""
    fields = _stat_fields(pid)
    return "%d-%s" % (pid, fields[19]) if fields else None


def run_tag():
    """The ctest run this process belongs to: its nearest ctest ancestor's
    pid and start time (a pid alone may be reused), or None outside ctest."""
    pid = os.getppid()
    while pid > 1:
        fields = _stat_fields(pid)
        if fields is None:
            return None
        if _command_name(pid) == "ctest":
            return "ctest-" + process_tag(pid)
        pid = int(fields[1])
    return None


def mark(env, owner):
    """Marks an environment for children of the test that owns `owner`."""
    env[OWNER_VARIABLE] = owner
    env[PROCESS_VARIABLE] = process_tag(os.getpid())
    tag = run_tag()
    if tag:
        env[RUN_VARIABLE] = tag
    else:
        env.pop(RUN_VARIABLE, None)
    return env


def _environment(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            data = f.read()
    except OSError:
        return {}
    variables = {}
    for item in data.split(b"\0"):
        name, equals, value = item.partition(b"=")
        if equals:
            variables[name.decode(errors="replace")] = value.decode(errors="replace")
    return variables


def _ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        fields = _stat_fields(pid)
        if fields is None:
            break
        pid = int(fields[1])
    return pids


def marked(variable, value):
    """Live processes whose environment has variable=value (a zombie has
    no environment left, so it is not counted), this one and its ancestors
    aside."""
    if not value:
        return []
    mine = _ancestors()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in mine and _environment(int(entry)).get(variable) == value:
            found.append(int(entry))
    return sorted(found)


def test_process_of(pid):
    """The test process that marked `pid` ("<pid>-<start time>"), or None."""
    return _environment(pid).get(PROCESS_VARIABLE)


def describe(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return " ".join(part.decode(errors="replace") for part in f.read().split(b"\0") if part)
    except OSError:
        return "(gone)"


def _signal(pid, number):
    try:
        os.kill(pid, number)
        if number == signal.SIGTERM:
            os.kill(pid, signal.SIGCONT)   # one stopped by its test
    except ProcessLookupError:
        pass


def end_marked(variable, value, stop_seconds=None):
    """Ends every process marked variable=value: SIGTERM first (a relaygated
    then shuts down cleanly), SIGKILL once stop_seconds passed.  Processes
    that fork meanwhile are found again by the next scan.  The pids it had
    to end."""
    return end_found(lambda: marked(variable, value), stop_seconds)


def end_found(scan, stop_seconds=None):
    """end_marked() for the processes that scan() lists."""
    stop_seconds = STOP_SECONDS if stop_seconds is None else stop_seconds
    ended, asked = set(), set()
    kill_at = time.monotonic() + stop_seconds
    give_up_at = kill_at + 60
    while True:
        pids = scan()
        if not pids or time.monotonic() >= give_up_at:
            return sorted(ended)
        killing = time.monotonic() >= kill_at
        for pid in pids:
            if pid not in ended:
                sys.stderr.write("ending pid %d, left by the test: %s\n" % (pid, describe(pid)))
            ended.add(pid)
            if killing:
                _signal(pid, signal.SIGKILL)
            elif pid not in asked:
                asked.add(pid)
                _signal(pid, signal.SIGTERM)
        time.sleep(0.02)
