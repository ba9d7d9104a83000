"""Runs the commands that README.md shows, as shown, in a home of its own.

Every ```sh block of the README carries a marker comment on the line before
it that says how it is run:
  scripts            names the repository's scripts (checked, not run here)
  run                runs to completion with exit status 0
  background TOPIC.. keeps running, like a second terminal; the next blocks
                     start once the service counts a subscriber per TOPIC
  systemd            needs a systemd user manager
and ```text blocks marked "output" are what the last background block
prints, line for line, before it is stopped with Ctrl-C (SIGINT)."""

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from isolated_domain import free_port, wait_until  # noqa: E402

SOURCE_DIR = os.environ["RELAYGATE_SOURCE_DIR"]
BUILD_DIR = os.environ["RELAYGATE_BUILD_DIR"]
MARKER = re.compile(r"^<!-- readme-test: (\S+)(.*?) -->$")
FENCE = re.compile(r"^```(\w*)$")


def readme_blocks():
    """(kind, arguments, language, text) for every fenced block, in order;
    kind is None for an unmarked block."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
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


class ReadmeTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="relaygate-readme-")
        home = os.path.join(self.root, "home")
        work = os.path.join(self.root, "work")
        runtime = os.path.join(self.root, "xdg-run")
        for folder in [home, work, runtime]:
            os.mkdir(folder, 0o700)
        os.symlink(BUILD_DIR, os.path.join(work, "build"))
        self.work = work
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("RELAYGATE_") and k not in ("XDG_CONFIG_HOME", "LD_LIBRARY_PATH")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, LC_ALL="C.UTF-8",
                   PATH=os.path.join(home, ".local", "bin") + os.pathsep + env.get("PATH", ""))
        self.env = env
        self.tool = os.path.join(home, ".local", "bin", "relaygate")
        # The default domain's store, as first use would create it, but on a
        # port that no other test uses.
        config = os.path.join(home, ".config", "relaygate")
        os.makedirs(config, 0o700)
        with open(os.path.join(config, "default.ini"), "w") as f:
            f.write("[Relaygate]\nListeningPort=%d\n" % free_port())
        self.background = []

    def tearDown(self):
        for child, reader in self.background:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            reader.join(timeout=30)
            child.stdout.close()
            child.stderr.close()
        if os.path.exists(self.tool):
            subprocess.run([self.tool, "stop"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        lock = os.path.join(self.env["XDG_RUNTIME_DIR"], "relaygate", "default.lock")
        try:
            with open(lock) as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        shutil.rmtree(self.root, ignore_errors=True)

    def subscribers(self, topic):
        result = subprocess.run([self.tool, "status", "--json"], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, timeout=30)
        try:
            status = json.loads(result.stdout)
        except ValueError:
            return 0
        return sum(t.get("subscribers", 0) for t in status.get("topics", []) if t.get("topic") == topic)

    def run_block(self, text):
        result = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=self.work, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, "%s\n-- printed:\n%s" % (text, result.stdout))

    def start_background(self, text, topics):
        child = subprocess.Popen(["bash", "-c", text], cwd=self.work, env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, start_new_session=True)
        reader = OutputReader(child.stdout)
        self.background.append((child, reader))
        ready = wait_until(lambda: child.poll() is not None or all(self.subscribers(t) for t in topics),
                           timeout=60)
        self.assertTrue(ready and child.poll() is None, "%s did not subscribe: %s" % (text, child.stderr.read()
                                                                                     if child.poll() is not None
                                                                                     else ""))

    def check_output(self, text):
        self.assertTrue(self.background, "an output block without a background block before it")
        child, reader = self.background[-1]
        expected = text.splitlines()
        wait_until(lambda: len(reader.snapshot()) >= len(expected) or child.poll() is not None, timeout=60)
        self.assertEqual(reader.snapshot()[:len(expected)], expected)
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGINT)   # Ctrl-C in that terminal
        child.wait(timeout=60)
        self.assertIn(child.returncode, (0, 128 + signal.SIGINT), child.stderr.read())
        self.assertEqual(reader.snapshot(), expected)

    def test_every_shell_block_is_marked(self):
        kinds = {"scripts", "run", "background", "systemd"}
        for kind, _, language, text in readme_blocks():
            if language == "sh":
                self.assertIn(kind, kinds, "README block without a known marker:\n" + text)
            if kind == "output":
                self.assertEqual(language, "text")

    def test_scripts_named_at_the_top_exist(self):
        blocks = [b for b in readme_blocks() if b[0] == "scripts"]
        self.assertEqual(len(blocks), 1)
        scripts = [line.split()[0] for line in blocks[0][3].splitlines() if line.strip()]
        self.assertEqual(scripts, ["scripts/demo", "scripts/test"])
        for script in scripts:
            self.assertTrue(os.access(os.path.join(SOURCE_DIR, script), os.X_OK), script)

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
            return found

        service = codes("service/README.md", 'Values of "ns3:ErrorCode"')
        ours = codes("README.md", "## Error codes")
        self.assertTrue(service)
        self.assertEqual(sorted(c for c in ours if c not in (0, 10)), sorted(c for c in service if c != 0))

    def test_service_keys_and_defaults_match_the_service_list(self):
        def keys(path, heading):
            with open(os.path.join(SOURCE_DIR, path)) as f:
                text = f.read()
            found = {}
            for line in text[text.index(heading):].splitlines()[1:]:
                if line.startswith("#"):
                    break
                match = re.match(r"^\| `(\w+)` \| ([^|]*) \|", line)
                if match:
                    found[match.group(1)] = match.group(2).strip()
            return found

        service = keys("service/README.md", "## Configuration")
        ours = keys("README.md", "## Configuration")
        self.assertTrue(service)
        for key, default in service.items():
            with self.subTest(key):
                self.assertIn(key, ours)
                if default.isdigit():
                    self.assertEqual(ours[key], default)

    def test_tour_commands_work_as_shown(self):
        for kind, args, _, text in readme_blocks():
            if kind == "run":
                self.run_block(text)
            elif kind == "background":
                self.start_background(text, args)
            elif kind == "output":
                self.check_output(text)

    def test_systemd_commands_work_as_shown(self):
        probe = subprocess.run(["systemctl", "--user", "show-environment"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) if shutil.which("systemctl") else None
        if probe is None or probe.returncode != 0:
            self.skipTest("no systemd user manager here; the install test runs the unit's ExecStart instead")
        for kind, _, _, text in readme_blocks():
            if kind == "run" and "cmake --install" in text:
                self.run_block(text)
        for kind, _, _, text in readme_blocks():
            if kind == "systemd":
                self.run_block(text)
                self.run_block("systemctl --user disable --now relaygated@default")


if __name__ == "__main__":
    unittest.main()
