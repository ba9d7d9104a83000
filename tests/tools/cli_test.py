"""The relaygate tool, driven as a user drives it: as a subprocess against
relaygated, each test class with a domain of its own."""

import fcntl
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from isolated_domain import IsolatedDomain, wait_until  # noqa: E402

TOOL = os.environ["RELAYGATE_TOOL"]
SERVICE_HOST = os.environ["RELAYGATED"]
VERSION = os.environ["RELAYGATE_VERSION"]


def canonical_xml(markup):
    return ElementTree.canonicalize(markup, strip_text=True)


def error_lines(result):
    return [line for line in result.stderr.splitlines() if line.strip()]


class RunningServiceTest(unittest.TestCase):
    """A domain whose service host is started by the first post."""

    @classmethod
    def setUpClass(cls):
        cls.env = IsolatedDomain(TOOL, service_host=SERVICE_HOST)

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def deliver(self, topic, post_flags, listen_flags=("--json",), count=1, stdin=None):
        """Posts with `post_flags` while a listener waits for `count`
        messages; returns the listener's output lines."""
        listener = self.env.listen([topic], "--count", str(count), "--timeout", "60", *listen_flags)
        posted = self.env.run("post", topic, *post_flags, input=stdin)
        self.assertEqual(posted.returncode, 0, posted.stderr)
        out, err = listener.communicate(timeout=90)
        self.assertEqual(listener.returncode, 0, err)
        return out.splitlines()


class PostAndListenTest(RunningServiceTest):
    def test_payloads_arrive_unchanged_with_their_kind(self):
        cases = [
            ("plain text", ["--text", "hello world"], "text", "hello world"),
            ("markup characters in text", ["--text", "<a> & \"b\" 'c'"], "text", "<a> & \"b\" 'c'"),
            ("text beyond ASCII", ["--text", "grüße ✓ 東京"], "text", "grüße ✓ 東京"),
            ("empty text", ["--text", ""], "text", ""),
            ("no payload", [], "none", None),
        ]
        for number, (name, flags, kind, payload) in enumerate(cases):
            with self.subTest(name):
                lines = self.deliver("payload.%d" % number, flags)
                self.assertEqual(len(lines), 1, lines)
                message = json.loads(lines[0])
                self.assertEqual(message["payloadType"], kind)
                self.assertEqual(message["payload"], payload)

    def test_xml_payload_arrives_as_the_same_element(self):
        cases = [
            ("attributes and children", '<order id="7"><item qty="2">tea</item><item>milk</item></order>'),
            ("namespaced element", '<p:note xmlns:p="urn:example:notes" p:lang="en">hi &amp; bye</p:note>'),
            ("empty element", "<ping/>"),
        ]
        for number, (name, element) in enumerate(cases):
            with self.subTest(name):
                lines = self.deliver("xml.%d" % number, ["--xml", element])
                message = json.loads(lines[0])
                self.assertEqual(message["payloadType"], "xml")
                self.assertEqual(canonical_xml(message["payload"]), canonical_xml(element))

    def test_header_fields_travel_with_the_message(self):
        session = "0f8b6f2e-55a1-4c3e-9a77-0d2f4e1b9c10"
        lines = self.deliver("fields", ["--text", "x", "--type", "order.created", "--reply-topic", "fields.replies",
                                        "--delivery-mode", "1", "--session-id", session])
        message = json.loads(lines[0])
        self.assertEqual(message, {"topic": "fields", "replyTopic": "fields.replies", "type": "order.created",
                                   "deliveryMode": 1, "sessionId": session, "payloadType": "text",
                                   "payload": "x"})

    def test_delivery_mode_outside_the_named_values_is_carried(self):
        for mode in ["-1", "2147483647", "-2147483648"]:
            with self.subTest(mode):
                lines = self.deliver("mode" + mode, ["--text", "m", "--delivery-mode=" + mode])
                self.assertEqual(json.loads(lines[0])["deliveryMode"], int(mode))

    def test_readable_output_is_one_line_per_message(self):
        cases = [
            ("with a type", ["--text", "hello", "--type", "greeting"], "readable.0 [greeting]: hello"),
            ("without a type", ["--text", "hello"], "readable.1: hello"),
            ("line breaks escaped", ["--text", "two\nlines\tand a tab"], "readable.2: two\\nlines\\tand a tab"),
            ("no payload", [], "readable.3: (no payload)"),
        ]
        for number, (name, flags, expected) in enumerate(cases):
            with self.subTest(name):
                self.assertEqual(self.deliver("readable.%d" % number, flags, listen_flags=()), [expected])

    def test_stdin_posts_one_message_per_line_in_order(self):
        lines = self.deliver("stdin", ["--stdin"], count=3, stdin="first\n\nthird line\n")
        self.assertEqual([json.loads(line)["payload"] for line in lines], ["first", "", "third line"])

    def test_count_posts_that_many_messages(self):
        lines = self.deliver("copies", ["--text", "again", "--count", "3"], count=3)
        self.assertEqual([json.loads(line)["payload"] for line in lines], ["again"] * 3)

    def test_listen_to_several_topics_sees_only_those(self):
        listener = self.env.listen(["multi.a", "multi.b"], "--count", "2", "--timeout", "60", "--json")
        for topic in ["multi.other", "multi.a", "Multi.b", "multi.b"]:
            posted = self.env.run("post", topic, "--text", topic)
            self.assertEqual(posted.returncode, 0, posted.stderr)
        out, err = listener.communicate(timeout=90)
        self.assertEqual(listener.returncode, 0, err)
        self.assertEqual([json.loads(line)["topic"] for line in out.splitlines()], ["multi.a", "multi.b"])

    def test_a_bad_stdin_line_stops_posting_and_names_the_line(self):
        listener = self.env.listen(["badline"], "--count", "2", "--timeout", "5", "--json")
        posted = self.env.run("post", "badline", "--stdin", input="fine\nbad\x01byte\nnever\n")
        self.assertEqual(posted.returncode, 1)
        self.assertEqual(len(error_lines(posted)), 1, posted.stderr)
        self.assertIn("line 2", posted.stderr)
        out, _ = listener.communicate(timeout=90)
        self.assertEqual(listener.returncode, 3)
        self.assertEqual([json.loads(line)["payload"] for line in out.splitlines()], ["fine"])


class ListenEndingTest(RunningServiceTest):
    def setUp(self):
        # The service host must be up before listen's timeout starts counting.
        started = self.env.run("post", "warm-up")
        self.assertEqual(started.returncode, 0, started.stderr)

    def test_timeout_status_depends_on_count(self):
        cases = [
            ("fewer than count", ["--count", "1"], 3),
            ("no count", [], 0),
        ]
        for name, flags, expected in cases:
            with self.subTest(name):
                result = self.env.run("listen", "quiet", "--timeout", "1", *flags)
                self.assertEqual(result.returncode, expected, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_a_signal_removes_the_subscriptions_before_exit(self):
        for sig in [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(signal.Signals(sig).name):
                topic = "signalled.%d" % sig
                listener = self.env.listen([topic, topic + ".second"])
                listener.send_signal(sig)
                listener.communicate(timeout=60)
                self.assertEqual(listener.returncode, 128 + sig)
                # No other process subscribes these topics, so the count must
                # already be zero when listen has exited.
                self.assertEqual(self.env.subscribers(topic), 0)
                self.assertEqual(self.env.subscribers(topic + ".second"), 0)


    def test_a_closed_output_ends_listen_and_removes_its_subscription(self):
        listener = self.env.listen(["closed.output"])
        first = self.env.run("post", "closed.output", "--text", "one")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(listener.stdout.readline(), "closed.output: one\n")
        listener.stdout.close()   # like `relaygate listen ... | head -n 1`
        # The next message's write fails; it may take a second post for the
        # broken pipe to show.
        for text in ["two", "three"]:
            self.assertEqual(self.env.run("post", "closed.output", "--text", text).returncode, 0)
        listener.wait(timeout=60)
        listener.stderr.close()
        self.assertEqual(listener.returncode, 1)
        self.assertEqual(self.env.subscribers("closed.output"), 0)


class StatusAndStopTest(RunningServiceTest):
    def test_status_stop_cycle(self):
        started = self.env.run("post", "status.topic", "--text", "counted")
        self.assertEqual(started.returncode, 0, started.stderr)

        listener = self.env.listen(["status.topic"])
        status = self.env.status()
        self.assertEqual(status["state"], "up")
        self.assertEqual(status["domain"], self.env.domain)
        self.assertEqual(status["port"], self.env.port)
        with open(self.env.lock_path) as f:
            self.assertEqual(status["pid"], int(f.read().strip()))
        self.assertGreaterEqual(status["counters"]["received"], 1)
        self.assertIn({"topic": "status.topic", "subscribers": 1}, status["topics"])
        self.assertGreaterEqual(status["sessions"]["count"], 1)

        table = self.env.run("status")
        self.assertEqual(table.returncode, 0, table.stderr)
        rows = [line.split() for line in table.stdout.splitlines()]
        self.assertIn(["state", "up"], rows)
        self.assertIn(["port", str(self.env.port)], rows)
        self.assertIn(["status.topic", "1"], rows)

        listener.send_signal(signal.SIGTERM)
        listener.communicate(timeout=60)

        stopped = self.env.run("stop")
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertFalse(self.env.lock_is_held())
        down = self.env.run("status", "--json")
        self.assertEqual(down.returncode, 1)
        self.assertEqual(json.loads(down.stdout)["state"], "down")
        again = self.env.run("stop")
        self.assertEqual(again.returncode, 0, again.stderr)


class DefaultDomainTest(unittest.TestCase):
    """Without --domain the tool works on the default domain, which a host
    that never names one (relaygated without --domain) also serves."""

    def setUp(self):
        self.env = IsolatedDomain(TOOL, service_host=SERVICE_HOST)
        self.env.domain = "default"
        self.env.write_config({"ListeningPort": str(self.env.port), "ServiceHost": SERVICE_HOST})

    def tearDown(self):
        self.env.close()

    def tool(self, *args):
        return subprocess.run([TOOL] + list(args), env=self.env.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=90)

    def test_the_unnamed_domain_is_the_default_one(self):
        service = subprocess.Popen([SERVICE_HOST, "--foreground"], env=self.env.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: service.poll() is not None or self.env.lock_is_held()))
            status = self.tool("status", "--json")
            self.assertEqual(status.returncode, 0, status.stderr)
            self.assertEqual(json.loads(status.stdout)["pid"], service.pid)
            posted = self.tool("post", "unnamed", "--text", "hi")
            self.assertEqual(posted.returncode, 0, posted.stderr)
            stopped = self.tool("stop")
            self.assertEqual(stopped.returncode, 0, stopped.stderr)
            self.assertEqual(service.wait(timeout=60), 0)
        finally:
            if service.poll() is None:
                service.kill()
                service.wait()


class NoServiceHostTest(unittest.TestCase):
    """A domain whose service host cannot be started."""

    def setUp(self):
        self.env = IsolatedDomain(TOOL, service_host="/nonexistent/relaygated")

    def tearDown(self):
        self.env.close()

    def test_post_names_error_code_10_in_one_line(self):
        for flags in [["--text", "lost"], ["--stdin"]]:
            with self.subTest(flags[0]):
                result = self.env.run("post", "nowhere", *flags, input="lost\n")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(error_lines(result)), 1, result.stderr)
                self.assertRegex(result.stderr, r"^relaygate: post failed: error code 10 \(.+\)\n$")

    def test_listen_fails_and_says_why(self):
        result = self.env.run("listen", "nowhere", "--timeout", "5")
        self.assertEqual(result.returncode, 1)
        self.assertIn("error code 10", result.stderr)

    def test_status_reports_down(self):
        table = self.env.run("status")
        self.assertEqual(table.returncode, 1)
        self.assertIn(["state", "down"], [line.split() for line in table.stdout.splitlines()])
        status = self.env.status()
        self.assertEqual((status["state"], status["port"], status["domain"]),
                         ("down", self.env.port, self.env.domain))


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        # Nothing here may start a service host; a real one is named so that
        # a command that wrongly went ahead would leave its lock held.
        self.env = IsolatedDomain(TOOL, service_host=SERVICE_HOST)

    def tearDown(self):
        self.env.close()

    def test_mistakes_are_one_line_and_status_2(self):
        cases = [
            ["post"],
            ["post", "t", "--txt", "x"],
            ["post", "t", "--tex", "x"],
            ["post", "t", "--text"],
            ["post", "t", "--count", "0"],
            ["post", "t", "--count", "-1"],
            ["post", "t", "--count", "5x"],
            ["post", "t", "--delivery-mode", "2147483648"],
            ["post", "t", "--delivery-mode", "one"],
            ["post", "t", "--text", "a", "--xml", "<a/>"],
            ["post", "t", "--text", "a", "--stdin"],
            ["post", "t", "--xml", "<a>"],
            ["post", "t", "--xml", "<a/><b/>"],
            ["post", "t", "--xml", "<p:a/>"],
            ["post", "t", "--text", "bell\x07"],
            ["post", "t", "--text", "\xff".encode("latin-1").decode("utf-8", "surrogateescape")],
            ["post", "", "--text", "x"],
            ["post", "a", "b"],
            ["post", "t", "--domain", "../escape"],
            ["post", "t", "--domain", ".hidden"],
            ["listen"],
            ["listen", "t", "--count", "abc"],
            ["listen", "t", "--timeout", "0"],
            ["listen", "t", ""],
            ["status", "extra"],
            ["status", "--jsn"],
            ["stop", "--timeout", "soon"],
            ["frobnicate"],
            ["--versoin"],
            [],
        ]
        for args in cases:
            with self.subTest(args):
                result = subprocess.run([TOOL] + args, env=self.env.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=30,
                                        errors="surrogateescape")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(error_lines(result)), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("relaygate"), result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertFalse(self.env.lock_is_held())

    def test_every_command_has_help_naming_its_flags(self):
        cases = {
            "post": ["--text", "--xml", "--stdin", "--type", "--reply-topic", "--delivery-mode",
                     "--session-id", "--count", "--domain"],
            "listen": ["--count", "--timeout", "--json", "--domain"],
            "status": ["--json", "--domain"],
            "stop": ["--timeout", "--domain"],
        }
        for command, flags in cases.items():
            with self.subTest(command):
                result = subprocess.run([TOOL, command, "--help"], env=self.env.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith("Usage: relaygate " + command), result.stdout)
                for flag in flags:
                    self.assertIn(flag, result.stdout)
        overview = subprocess.run([TOOL, "--help"], stdout=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(overview.returncode, 0)
        for command in cases:
            self.assertIn("  " + command + " ", overview.stdout)
        self.assertFalse(self.env.lock_is_held())

    def test_version(self):
        result = subprocess.run([TOOL, "--version"], stdout=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual((result.returncode, result.stdout), (0, "relaygate %s\n" % VERSION))


def http_reply(status, body, framing="length"):
    """A whole HTTP/1.1 reply; `framing` is how the body's end is shown."""
    head = "HTTP/1.1 %d Canned\r\nContent-Type: application/json\r\n" % status
    if framing == "length":
        return (head + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body
    if framing == "chunked":
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(part), part) for part in (body[:7], body[7:]) if part)
        return (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + chunks + b"0\r\n\r\n"
    if framing == "close":
        return (head + "Connection: close\r\n\r\n").encode() + body
    if framing == "short":
        return (head + "Content-Length: %d\r\n\r\n" % (len(body) + 100)).encode() + body
    raise ValueError(framing)


def _answer_canned(connection, reply):
    with connection, connection.makefile("rb") as request:
        while request.readline() not in (b"\r\n", b"\n", b""):
            pass
        connection.sendall(reply)


class StatusOfAnUntrustedPeerTest(unittest.TestCase):
    """What a real relaygated never answers: the lock is held by this test
    and the port answered by a canned HTTP server."""

    GOOD = {"domain": "d", "port": 1, "pid": 1, "sessions": {"count": 0, "queueDepths": []}, "topics": [],
            "counters": {"received": 0, "delivered": 0, "dropped": 0, "faults": 0}}

    def setUp(self):
        self.env = IsolatedDomain(TOOL, service_host="/nonexistent/relaygated")
        self.lock = open(self.env.lock_path, "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.lock.write(str(os.getpid()))
        self.lock.flush()

    def tearDown(self):
        self.lock.close()
        self.env.close()

    def serve(self, reply):
        """Answers every connection on the domain's port with `reply` until the
        test's cleanup, which stops it at once: shutting the listener down
        ends the accept it waits in."""
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.env.port))
        listener.listen(16)

        def accept_all():
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=_answer_canned, args=(connection, reply), daemon=True).start()

        thread = threading.Thread(target=accept_all, daemon=True)
        thread.start()

        def stop():
            listener.shutdown(socket.SHUT_RDWR)
            listener.close()
            thread.join()
        self.addCleanup(stop)

    def test_a_well_formed_status_is_shown(self):
        body = {"domain": self.env.domain, "port": self.env.port, "pid": 4242,
                "sessions": {"count": 2, "queueDepths": [0, 5]},
                "topics": [{"topic": "a", "subscribers": 2}, {"topic": "line\nbreak", "subscribers": 1}],
                "counters": {"received": 9, "delivered": 8, "dropped": 1, "faults": 3}}
        self.serve(http_reply(200, json.dumps(body).encode()))
        self.assertEqual(self.env.status(), dict(body, state="up"))
        table = self.env.run("status")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn("line\\nbreak  1", table.stdout)
        self.assertIn("received 9, delivered 8, dropped 1, faults 3", table.stdout)
        self.assertIn("sessions   2 (queue depths 0 5)", table.stdout)

    def test_every_http_framing_of_the_body_is_read(self):
        for number, framing in enumerate(["length", "chunked", "close"]):
            with self.subTest(framing):
                if number:
                    self.doCleanups()   # frees the port for the next canned server
                self.serve(http_reply(200, json.dumps(dict(self.GOOD, domain=self.env.domain, pid=100 + number))
                                      .encode(), framing))
                status = self.env.status()
                self.assertEqual((status["state"], status["pid"]), ("up", 100 + number))

    def test_a_bad_answer_is_an_error_not_a_report(self):
        good = dict(self.GOOD, domain=self.env.domain)
        cases = [
            ("another domain's service on the port", http_reply(200, json.dumps(dict(good, domain="other")).encode())),
            ("not JSON", http_reply(200, b"<html>hello</html>")),
            ("truncated JSON", http_reply(200, json.dumps(good).encode()[:-5])),
            ("body shorter than its length", http_reply(200, json.dumps(good).encode(), "short")),
            ("body over the limit", http_reply(200, b" " * (2 * 1024 * 1024) + json.dumps(good).encode())),
            ("not HTTP", b"SSH-2.0-OpenSSH_9.2\r\n"),
            ("HTTP error", http_reply(500, json.dumps(good).encode())),
            ("array instead of object", http_reply(200, b"[1, 2]")),
            ("counter of the wrong type",
             http_reply(200, json.dumps(dict(good, counters=dict(good["counters"], received="many"))).encode())),
            ("negative subscriber count",
             http_reply(200, json.dumps(dict(good, topics=[{"topic": "t", "subscribers": -1}])).encode())),
            ("missing counters",
             http_reply(200, json.dumps({k: v for k, v in good.items() if k != "counters"}).encode())),
        ]
        for number, (name, reply) in enumerate(cases):
            with self.subTest(name):
                if number:
                    self.doCleanups()
                self.serve(reply)
                result = self.env.run("status", "--json")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(error_lines(result)), 1, result.stderr)
                self.assertIn(str(self.env.port), result.stderr)
                self.assertEqual(result.stdout, "")

    def test_a_silent_port_is_down(self):
        status = self.env.status()
        self.assertEqual(status["state"], "down")
        self.assertIn(str(self.env.port), status["reason"])


if __name__ == "__main__":
    unittest.main()
