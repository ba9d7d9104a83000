"""Runs the commands that README.md shows, as shown, in a home of its own.

Every ```sh block of the README carries a marker comment on the line before
it that says how it is run:
  scripts            names the repository's scripts (checked, not run here)
  build              configures and builds build/release; the tree under
                     test stands in for it (checked, not run)
  run                runs to completion with exit status 0
  background TOPIC.. keeps running, like a second terminal; the next blocks
                     start once the service counts a subscriber per TOPIC
  systemd            needs a systemd user manager
```text blocks marked "output" are what the last background block shows in
its terminal (stdout and stderr), line for line, before it is stopped with
Ctrl-C (SIGINT); blocks of any language marked "file PATH" are written to
PATH for the blocks after them.  Every ```cpp block is compiled.

The tour runs twice: as in a login session (XDG_RUNTIME_DIR set, the
default domain's store on a free port), and as a user whose environment has
none of the XDG or Relaygate variables, on the default port."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from isolated_domain import IsolatedDomain, free_port, wait_until  # noqa: E402
import test_processes  # noqa: E402

SOURCE_DIR = os.environ["RELAYGATE_SOURCE_DIR"]
BUILD_DIR = os.environ["RELAYGATE_BUILD_DIR"]
CXX = os.environ.get("RELAYGATE_CXX", "c++")
SANITIZE = os.environ.get("RELAYGATE_SANITIZE", "")
# The default domain's port of a new store, by the README's rule.
DEFAULT_PORT = 20000 + os.geteuid() % 10000
# How often an example that starts a program in the background and waits
# for its ready file runs: enough that a race with the subscription shows.
REPEATS = int(os.environ.get("RELAYGATE_README_REPEATS", "10"))
MARKER = re.compile(r"^<!-- readme-test: (\S+)(.*?) -->$")
FENCE = re.compile(r"^```(\w*)$")

# Codes and keys that relaygated gains beside this tree: the README may name
# them before service/README.md does.  Once the service lists them, they are
# checked like any other.
ANNOUNCED_CODES = {24, 25, 26}
ANNOUNCED_DEFAULTS = {"MaxConnections": ("256", "4096")}
ANNOUNCED_KEYS = {"SendHoldMillis", "QueueBytes", "TotalQueueBytes", "MaxTopicBytes", "MaxTopicsPerSession",
                  "RequestTimeoutSeconds"}


def fenced_blocks(path):
    """(kind, arguments, language, text) for every fenced block, in order;
    kind is None for an unmarked block."""
    with open(path) as f:
        lines = f.read().splitlines()
    blocks, marker, i = [], None, 0
    while i < len(lines):
        found = MARKER.match(lines[i])
        fence = FENCE.match(lines[i])
        if found:
            marker = (found.group(1), found.group(2).split())
        elif fence:
            end = lines.index("```", i + 1)
            kind, args = marker if marker else (None, [])
            blocks.append((kind, args, fence.group(1), "\n".join(lines[i + 1:end]) + "\n"))
            marker, i = None, end
        elif lines[i].strip():
            marker = None
        i += 1
    return blocks


def readme_blocks():
    return fenced_blocks(os.path.join(SOURCE_DIR, "README.md"))


def expected_runtime_dir(env):
    """The runtime dir by the rule the README gives."""
    if env.get("RELAYGATE_RUNTIME_DIR"):
        return env["RELAYGATE_RUNTIME_DIR"]
    if env.get("XDG_RUNTIME_DIR"):
        return os.path.join(env["XDG_RUNTIME_DIR"], "relaygate")
    state = env.get("XDG_STATE_HOME", "")
    if os.path.isabs(state):
        return os.path.join(state, "relaygate")
    return os.path.join(env["HOME"], ".local", "state", "relaygate")


def port_is_free(port):
    """As relaygated binds it: connections of an earlier host that linger
    in TIME_WAIT do not count."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


class OutputReader(threading.Thread):
    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.lines, self.lock = stream, [], threading.Lock()
        self.start()

    def run(self):
        for line in self.stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


class Tour:
    """One user's home and work folder, and the README's blocks run in it."""

    def __init__(self, test, runtime_variables):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="relaygate-readme-")
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.root, "work")
        for folder in [self.home, self.work, os.path.join(self.work, "build")]:
            os.mkdir(folder, 0o700)
        # The tree under test stands in for the tour's build/release.
        os.symlink(BUILD_DIR, os.path.join(self.work, "build", "release"))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("RELAYGATE_", "XDG_")) and k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH",
                                                                         "CMAKE_PREFIX_PATH", "CXX")}
        path = [os.path.join(self.home, ".local", "bin")]
        if SANITIZE:
            # Programs built against sanitized libraries must be sanitized
            # themselves; a c++ first on PATH adds the flags, as CXX does
            # for CMake.
            wrappers = os.path.join(self.root, "compiler")
            os.mkdir(wrappers)
            wrapper = os.path.join(wrappers, "c++")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\nexec %s -fsanitize=%s -fno-omit-frame-pointer "$@"\n' % (CXX, SANITIZE))
            os.chmod(wrapper, 0o755)
            path.append(wrappers)
            env["CXX"] = wrapper
        env.update(HOME=self.home, LC_ALL="C.UTF-8", PATH=os.pathsep.join(path + [env.get("PATH", "")]))
        if runtime_variables:
            runtime = os.path.join(self.root, "xdg-run")
            os.mkdir(runtime, 0o700)
            env["XDG_RUNTIME_DIR"] = runtime
            # The default domain's store, as first use would create it, but
            # on a port that no other test uses.
            config = os.path.join(self.home, ".config", "relaygate")
            os.makedirs(config, 0o700)
            with open(os.path.join(config, "default.ini"), "w") as f:
                f.write("[Relaygate]\nListeningPort=%d\n" % free_port())
        self.env = test_processes.mark(env, self.root)
        self.tool = os.path.join(self.home, ".local", "bin", "relaygate")
        self.background = []

    def close(self):
        for child, reader in self.background:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            reader.join(timeout=30)
            child.stdout.close()
        holder = self.lock_holder()
        if os.path.exists(self.tool):
            subprocess.run([self.tool, "stop"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        # Only a service host of this home is ever killed: the runtime dir
        # may be shared with other programs of the user.
        try:
            if holder and os.readlink("/proc/%d/exe" % holder).startswith(self.home + os.sep):
                os.kill(holder, signal.SIGKILL)
        except OSError:
            pass   # it has exited
        test_processes.end_marked(test_processes.OWNER_VARIABLE, self.root)
        shutil.rmtree(self.root, ignore_errors=True)

    def status(self):
        result = subprocess.run([self.tool, "status", "--json"], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, timeout=30)
        try:
            return json.loads(result.stdout)
        except ValueError:
            return {}

    def lock_holder(self):
        try:
            with open(os.path.join(expected_runtime_dir(self.env), "default.lock")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def subscribers(self, topic):
        return sum(t.get("subscribers", 0) for t in self.status().get("topics", []) if t.get("topic") == topic)

    def run_block(self, text):
        result = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=self.work, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        self.test.assertEqual(result.returncode, 0, "%s\n-- printed:\n%s" % (text, result.stdout))
        return result.stdout

    def start_background(self, text, topics):
        # One terminal: stdout and stderr in one stream, in order.
        child = subprocess.Popen(["bash", "-c", text], cwd=self.work, env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, start_new_session=True)
        reader = OutputReader(child.stdout)
        self.background.append((child, reader))
        ready = wait_until(lambda: child.poll() is not None or all(self.subscribers(t) for t in topics),
                           timeout=60)
        self.test.assertTrue(ready and child.poll() is None,
                             "%s did not subscribe: %s" % (text, "\n".join(reader.snapshot())))

    def check_output(self, text):
        self.test.assertTrue(self.background, "an output block without a background block before it")
        child, reader = self.background[-1]
        expected = text.splitlines()
        # Until its output ended, not the program: one that exits by itself
        # (--count) may leave its last lines in the pipe for the reader.
        wait_until(lambda: len(reader.snapshot()) >= len(expected) or not reader.is_alive(), timeout=60)
        self.test.assertEqual(reader.snapshot()[:len(expected)], expected)
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGINT)   # Ctrl-C in that terminal
        child.wait(timeout=60)
        # Everything the program wrote before it ended, its last line too.
        reader.join(timeout=60)
        self.test.assertFalse(reader.is_alive())
        self.test.assertIn(child.returncode, (0, 128 + signal.SIGINT), "\n".join(reader.snapshot()))
        self.test.assertEqual(reader.snapshot(), expected)

    def write_file(self, path, text):
        target = os.path.join(self.work, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w") as f:
            f.write(text)

    def run_all(self):
        for kind, args, _, text in readme_blocks():
            if kind == "run" and "--ready-file" in text:
                for attempt in range(REPEATS):
                    with self.test.subTest(attempt=attempt, block=text.splitlines()[0]):
                        self.run_block(text)
            elif kind == "run":
                self.run_block(text)
            elif kind == "background":
                self.start_background(text, args)
            elif kind == "output":
                self.check_output(text)
            elif kind == "file":
                self.write_file(args[0], text)


class TourTestCase(unittest.TestCase):
    def tour(self, runtime_variables):
        tour = Tour(self, runtime_variables)
        self.addCleanup(tour.close)
        return tour

    def check_lock_file(self, tour):
        """`relaygate status` names the lock where the README's rule puts it."""
        shown = tour.run_block("relaygate post greetings --text again\nrelaygate status | grep '^lock file'\n")
        self.assertEqual(shown.split(), ["lock", "file", os.path.join(expected_runtime_dir(tour.env), "default.lock")])
        self.assertTrue(os.path.isfile(shown.split()[2]))


def manual_examples(path):
    """The shell lines of each .nf/.fi block of a manual page's EXAMPLES,
    as a reader types them."""
    with open(path) as f:
        lines = f.read().splitlines()
    examples, block, section = [], None, ""
    for line in lines:
        if line.startswith(".SH "):
            section = line[4:].strip('"')
        elif section == "EXAMPLES" and line == ".nf":
            block = []
        elif block is not None and line == ".fi":
            examples.append("\n".join(block) + "\n")
            block = None
        elif block is not None:
            block.append(line.replace("\\-", "-").replace("\\e", "\\"))
    return examples


def status_table_fields(text):
    """The labels of `relaygate status`'s lines, each with its value, and
    the column names of the topics' table."""
    fields, columns = {}, []
    for line in text.splitlines():
        if line.startswith("TOPIC"):
            columns = line.split()
        elif line and not columns:
            match = re.match(r"^(\S+(?: \S+)?) {2,}(.*)$", line)
            if match:
                fields[match.group(1)] = match.group(2)
    return fields, columns


def counter_names(value):
    """"received 10, delivered 7, ..." -> the names."""
    return {re.sub(r" \d+$", "", part.strip()) for part in value.split(",")}


def key_paths(document, prefix=""):
    """Every key of a JSON document as a dotted path; list items share one
    path."""
    paths = set()
    if isinstance(document, dict):
        for key, value in document.items():
            paths.add(prefix + key)
            paths |= key_paths(value, prefix + key + ".")
    elif isinstance(document, list):
        for item in document:
            paths |= key_paths(item, prefix)
    return paths


class ReadmeTest(TourTestCase):
    def test_every_shell_block_is_marked(self):
        kinds = {"scripts", "build", "run", "background", "systemd"}
        for kind, args, language, text in readme_blocks():
            if language == "sh" and kind != "file":
                self.assertIn(kind, kinds, "README block without a known marker:\n" + text)
            if kind == "output":
                self.assertEqual(language, "text")
            if kind == "file":
                self.assertEqual(len(args), 1, text)

    def test_scripts_named_at_the_top_exist(self):
        blocks = [b for b in readme_blocks() if b[0] == "scripts"]
        self.assertEqual(len(blocks), 1)
        scripts = [line.split()[0] for line in blocks[0][3].splitlines() if line.strip()]
        self.assertEqual(scripts, ["scripts/demo", "scripts/test"])
        for script in scripts:
            self.assertTrue(os.access(os.path.join(SOURCE_DIR, script), os.X_OK), script)

    def test_the_build_is_parallel_and_without_tests_into_the_tree_installed(self):
        builds = [b[3] for b in readme_blocks() if b[0] == "build"]
        self.assertEqual(builds, ['cmake -S . -B build/release -DBUILD_TESTING=OFF\n'
                                  'cmake --build build/release --parallel "$(nproc)"\n'])
        installs = [b[3] for b in readme_blocks() if b[0] == "run" and "cmake --install" in b[3]]
        self.assertEqual(installs, ["cmake --install build/release --prefix ~/.local\n"])

    def test_error_codes_match_the_service_list(self):
        def codes(path, heading):
            with open(os.path.join(SOURCE_DIR, path)) as f:
                text = f.read()
            table = text[text.index(heading):]
            found = []
            for line in table.splitlines()[1:]:
                if line.startswith("#"):
                    break
                match = re.match(r"^\| (\d+) \|", line)
                if match:
                    found.append(int(match.group(1)))
            return set(found)

        service = codes("service/README.md", 'Values of "ns3:ErrorCode"')
        ours = codes("README.md", "## Error codes")
        self.assertTrue(service)
        pending = ANNOUNCED_CODES - service
        self.assertEqual(ours - pending - {0, 10}, service - {0})
        self.assertLessEqual(pending, ours)

    def test_service_keys_and_defaults_match_the_service_list(self):
        def keys(path, heading):
            with open(os.path.join(SOURCE_DIR, path)) as f:
                text = f.read()
            found = {}
            for line in text[text.index(heading):].splitlines()[1:]:
                if line.startswith("#"):
                    break
                match = re.match(r"^\| `(\w+)` \| ([^|]*) \|(.*)$", line)
                if match:
                    found[match.group(1)] = (match.group(2).strip(), match.group(3))
            return found

        service = keys("service/README.md", "## Configuration")
        ours = keys("README.md", "## Configuration")
        self.assertTrue(service)
        for key, (default, meaning) in service.items():
            with self.subTest(key):
                if re.search(r"federat|nats", key + meaning, re.I):
                    continue   # the README points to service/README.md for these
                self.assertIn(key, ours)
                if default.isdigit() and ours[key][0] != default:
                    self.assertEqual(ANNOUNCED_DEFAULTS.get(key), (default, ours[key][0]))
        for key, (default, rest) in ours.items():
            read_by = rest.split("|")[1].strip()
            if read_by in ("relaygated", "both") and key not in service:
                self.assertIn(key, ANNOUNCED_KEYS)

    def test_every_cpp_block_compiles(self):
        # Whole programs are compiled by the tour; a fragment must compile
        # as the body of a function that has a dispatcher.
        fragments = [b[3] for b in readme_blocks() + fenced_blocks(os.path.join(SOURCE_DIR, "docs", "api.md"))
                     if b[2] == "cpp" and b[0] != "file"]
        self.assertTrue(fragments)
        flags = ["-I" + os.path.join(SOURCE_DIR, "include")] + [
            "-I" + os.path.join(SOURCE_DIR, "product", part, "include") for part in ["message", "config", "starter"]]
        for number, fragment in enumerate(fragments):
            with self.subTest(number):
                includes = "".join(line + "\n" for line in fragment.splitlines() if line.startswith("#include"))
                body = "".join(line + "\n" for line in fragment.splitlines() if not line.startswith("#include"))
                source = ("#include <string>\n#include <boost/make_shared.hpp>\n#include <ombrix/LocalMessage.h>\n"
                          "#include <ombrix/TextPayload.h>\n#include <relaygate/RelaygateAll.h>\n%s\n"
                          "void fragment(MessageDispatcher* dispatcher)\n{\n%s\n(void)dispatcher;\n}\n"
                          % (includes, body))
                result = subprocess.run([CXX, "-std=c++17", "-fsyntax-only", "-x", "c++", "-"]
                                        + flags, input=source, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, timeout=120)
                self.assertEqual(result.returncode, 0, source + result.stdout)

    def test_status_samples_show_what_the_programs_print(self):
        tool = os.path.join(BUILD_DIR, "bin", "relaygate")
        version = subprocess.run([tool, "--version"], stdout=subprocess.PIPE, text=True, check=True).stdout.split()[1]
        with IsolatedDomain(tool, service_host=os.path.join(BUILD_DIR, "bin", "relaygated")) as env:
            ready = os.path.join(env.root, "ready")
            env.spawn("listen", "greetings", "--ready-file", ready)
            self.assertTrue(wait_until(lambda: os.path.exists(ready), timeout=60))
            self.assertEqual(env.run("post", "greetings", "--text", "hi").returncode, 0)
            printed, printed_columns = status_table_fields(env.run("status").stdout)
            with urllib.request.urlopen("http://127.0.0.1:%d/status" % env.port, timeout=30) as answer:
                served = json.load(answer)

        samples = [b[3] for b in readme_blocks() if b[2] == "text" and b[0] is None and "\nstate        up\n" in b[3]]
        self.assertEqual(len(samples), 1, "the README's sample of relaygate status")
        shown, shown_columns = status_table_fields(samples[0])
        self.assertLessEqual(set(shown), set(printed), "labels the tool does not print")
        self.assertEqual(shown["version"], version)
        self.assertLessEqual(counter_names(shown["counters"]), counter_names(printed["counters"]))
        self.assertLessEqual(set(shown_columns), set(printed_columns))

        with open(os.path.join(SOURCE_DIR, "service", "README.md")) as f:
            service_readme = f.read()
        section = service_readme[service_readme.index("## Status"):]
        sample = json.loads(section[section.index("```json\n") + 8:section.index("\n```", section.index("```json"))])
        self.assertEqual(sample["version"], version)
        self.assertLessEqual(key_paths(sample), key_paths(served), "fields relaygated does not report")

    def test_manual_page_examples_that_wait_for_a_ready_file_never_race(self):
        examples = [e for e in manual_examples(os.path.join(SOURCE_DIR, "docs", "man", "relaygate.1"))
                    if "--ready-file" in e]
        self.assertEqual(len(examples), 2, examples)
        bin_dir = os.path.join(BUILD_DIR, "bin")
        with IsolatedDomain(os.path.join(bin_dir, "relaygate"), service_host=os.path.join(bin_dir, "relaygated"),
                            path_dirs=[bin_dir]) as env:
            env.env["RELAYGATE_DOMAIN"] = env.domain
            with open(os.path.join(env.root, "report.xml"), "w") as f:
                f.write('<?xml version="1.0"?>\n<report day="1">all well</report>\n')
            for example in examples:
                for attempt in range(REPEATS):
                    with self.subTest(attempt=attempt, example=example.splitlines()[1]):
                        result = subprocess.run(["bash", "-euo", "pipefail", "-c", example], cwd=env.root,
                                                env=env.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                                text=True, timeout=120)
                        self.assertEqual(result.returncode, 0, example + result.stdout)
                        if "copy.xml" in example:
                            with open(os.path.join(env.root, "copy.xml")) as f:
                                self.assertEqual(f.read(), '<report day="1">all well</report>')
                        else:
                            self.assertTrue(result.stdout.strip(), "request printed no answer")

    def test_tour_in_a_login_session(self):
        tour = self.tour(runtime_variables=True)
        tour.run_all()
        self.check_lock_file(tour)


class SystemdTourTest(TourTestCase):
    """The README's systemd commands, where a systemd user manager runs."""

    def test_systemd_commands_work_as_shown(self):
        probe = subprocess.run(["systemctl", "--user", "show-environment"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) if shutil.which("systemctl") else None
        if probe is None or probe.returncode != 0:
            self.skipTest("no systemd user manager here; the install test runs the unit's ExecStart instead")
        tour = self.tour(runtime_variables=True)
        tour.env["XDG_RUNTIME_DIR"] = os.environ.get("XDG_RUNTIME_DIR", tour.env["XDG_RUNTIME_DIR"])
        for kind, _, _, text in readme_blocks():
            if kind == "run" and "cmake --install" in text:
                tour.run_block(text)
        for kind, _, _, text in readme_blocks():
            if kind == "systemd":
                tour.run_block(text)
                tour.run_block("systemctl --user disable --now relaygated@default")


class DefaultPortTourTest(TourTestCase):
    """The tour of a user whose environment has no XDG or Relaygate variable:
    the default domain's store is created on first use, with the default
    port, and the runtime dir is the fallback of the rule.  It runs in a
    network namespace of its own (own_network.sh), where the default port is
    no other checkout's or program's."""

    def test_tour_of_a_user_without_runtime_variables(self):
        if os.environ.get("RELAYGATE_OWN_NETWORK") != "1":
            self.skipTest("runs only in a network namespace of its own (tests/tools/own_network.sh)")
        if not port_is_free(DEFAULT_PORT):
            self.skipTest("port %d, the default one, is in use by another program" % DEFAULT_PORT)
        tour = self.tour(runtime_variables=False)
        tour.run_all()
        with open(os.path.join(tour.home, ".config", "relaygate", "default.ini")) as f:
            self.assertIn("ListeningPort=%d" % DEFAULT_PORT, f.read().split())
        self.check_lock_file(tour)


if __name__ == "__main__":
    unittest.main()
