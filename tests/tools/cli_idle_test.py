"""A service host that a client started on demand ends itself once it has
had no session for IdleExitSeconds; one started as a unit runs (in the
foreground, without a starter) or with IdleExitSeconds=0 stays; the next
client starts a new one.  Each domain is a real relaygated of its own."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from isolated_domain import IsolatedDomain, wait_until  # noqa: E402

TOOL = os.environ["RELAYGATE_TOOL"]
SERVICE_HOST = os.environ["RELAYGATED"]
# A cap on waiting for a host to come or go on a busy machine, never a pause.
STEP_LIMIT = 120


class IdleExitTest(unittest.TestCase):
    def domain(self, idle_seconds):
        env = IsolatedDomain(TOOL, service_host=SERVICE_HOST, extra_keys={"IdleExitSeconds": str(idle_seconds)})
        env.env.pop("RELAYGATE_STARTED_BY", None)
        self.addCleanup(env.close)
        return env

    def start_on_demand(self, env):
        """A post starts the host through the starter and ends its session."""
        posted = env.run("post", "idle.start", "--text", "x")
        self.assertEqual(posted.returncode, 0, posted.stderr)
        status = env.status()
        self.assertEqual(status["state"], "up", status)
        return status["pid"]

    def wait_for_end(self, env):
        self.assertTrue(wait_until(lambda: not env.lock_is_held(), timeout=STEP_LIMIT),
                        "the host of %s did not end" % env.domain)

    def host_log(self, env):
        with open(os.path.join(env.runtime_dir, env.domain + ".log")) as f:
            return f.read()

    def test_an_idle_host_ends_itself_and_the_next_client_starts_it_again(self):
        env = self.domain(1)
        first = self.start_on_demand(env)
        self.wait_for_end(env)
        self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % first), timeout=STEP_LIMIT))
        self.assertIn("stopping: no session for 1 s (IdleExitSeconds) in a host started on demand", self.host_log(env))
        second = self.start_on_demand(env)
        self.assertNotEqual(first, second)

    def test_only_an_idle_host_started_on_demand_ends(self):
        kept = self.domain(0)
        kept_pid = self.start_on_demand(kept)

        unit = self.domain(1)
        # As the systemd unit runs it: in the foreground, no starter.
        unit_env = dict(unit.env)
        service = subprocess.Popen([SERVICE_HOST, "--domain", unit.domain, "--foreground"], env=unit_env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (service.poll() is None and service.kill(), service.wait()))
        self.assertTrue(wait_until(lambda: unit.lock_is_held() or service.poll() is not None, timeout=STEP_LIMIT))
        self.assertIsNone(service.poll())

        busy = self.domain(1)
        ready = os.path.join(busy.root, "ready")
        listener = busy.spawn("listen", "idle.busy", "--ready-file", ready)
        self.assertTrue(wait_until(lambda: os.path.exists(ready) or listener.poll() is not None, timeout=STEP_LIMIT))
        busy_pid = busy.status()["pid"]

        # Started last, ended first: by then every other host has been
        # without a session longer than its window.
        idle = self.domain(1)
        self.start_on_demand(idle)
        self.wait_for_end(idle)

        self.assertEqual(kept.status().get("pid"), kept_pid, "IdleExitSeconds=0 ends the host")
        self.assertIsNone(service.poll(), "a host run as a unit ends when idle")
        self.assertEqual(busy.status().get("pid"), busy_pid, "a host with a session ends")

        # Once the session ends, that host goes too.
        listener.send_signal(signal.SIGINT)
        listener.communicate(timeout=STEP_LIMIT)
        self.wait_for_end(busy)

    def test_a_bad_window_stops_the_start_naming_the_key(self):
        for value in ["-1", "604801", "soon"]:
            with self.subTest(value):
                env = self.domain(value)
                result = subprocess.run([SERVICE_HOST, "--domain", env.domain, "--check"], env=env.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertIn("Relaygate/IdleExitSeconds has a bad value \"%s\"" % value, result.stderr)


class MissingStoreTest(unittest.TestCase):
    def test_status_of_a_domain_without_a_store_shows_the_port_it_will_get(self):
        env = IsolatedDomain(TOOL)
        self.addCleanup(env.close)
        store = os.path.join(env.config_dir, env.domain + ".ini")
        os.unlink(store)
        before = env.status()
        self.assertEqual((before["state"], before["store"], before["storeExists"]), ("down", store, False))
        table = env.run("status").stdout
        self.assertIn("port         %d\n" % before["port"], table)
        self.assertIn("store        %s (none yet: the first client creates it with this port)\n" % store, table)

        # The first client creates the store; a host that cannot start
        # leaves it in place, without starting anything on the port.
        env.env["RELAYGATE_SERVICE_HOST"] = "/bin/false"
        self.assertNotEqual(env.run("post", "idle.store", "--text", "x").returncode, 0)
        with open(store) as f:
            self.assertIn("ListeningPort=%d" % before["port"], f.read().split())
        after = env.status()
        self.assertEqual(after["port"], before["port"])
        self.assertNotIn("store", after)


if __name__ == "__main__":
    unittest.main()
