"""The relaygate tool, driven as a user drives it: as a subprocess against
relaygated, each test class with a domain of its own."""

import fcntl
import json
import os
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from isolated_domain import IsolatedDomain, stop_process, wait_until  # noqa: E402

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
            ("DEL escaped", ["--text", "a\x7fb"], "readable.4: a\\x7fb"),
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


    def test_a_file_or_the_whole_standard_input_is_one_message(self):
        big = "".join("line %06d of a payload larger than one command-line word\n" % i for i in range(4000))
        self.assertGreater(len(big.encode()), 200 * 1024)
        cases = [
            ("text file with a final newline", "text", "first\nsecond\n", None),
            ("markup kept as text", "text", "<a> & \"b\"", None),
            ("larger than one argument may be", "text", big, None),
            ("standard input", "text", "one\ntwo\nthree\n", "-"),
            ("xml file", "xml", '<order id="7">\n  <item>tea</item>\n</order>', None),
            ("xml from standard input", "xml", "<ping/>", "-"),
        ]
        for number, (name, kind, content, path) in enumerate(cases):
            with self.subTest(name):
                stdin = None
                if path is None:
                    path = os.path.join(self.env.root, "payload.%d" % number)
                    with open(path, "w", newline="") as f:
                        f.write(content)
                else:
                    stdin = content
                flag = "--file" if kind == "text" else "--xml-file"
                lines = self.deliver("file.%d" % number, [flag, path], stdin=stdin)
                message = json.loads(lines[0])
                self.assertEqual((len(lines), message["payloadType"]), (1, kind))
                if kind == "text":
                    self.assertEqual(message["payload"], content)
                else:
                    self.assertEqual(canonical_xml(message["payload"]), canonical_xml(content))

    def test_raw_output_is_the_payload_alone(self):
        cases = [
            ("text with a newline", ["--text", "a\tb\nc"], ["--raw"], "a\tb\nc\n"),
            ("no newline added", ["--text", "exact"], ["--raw", "--no-newline"], "exact"),
            ("xml element", ["--xml", "<p>x</p>"], ["--raw"], "<p>x</p>\n"),
            ("no payload", [], ["--raw"], "\n"),
        ]
        for number, (name, post_flags, listen_flags, expected) in enumerate(cases):
            with self.subTest(name):
                topic = "raw.%d" % number
                listener = self.env.listen([topic], "--count", "1", "--timeout", "60", *listen_flags)
                self.assertEqual(self.env.run("post", topic, *post_flags).returncode, 0)
                out, err = listener.communicate(timeout=90)
                self.assertEqual(listener.returncode, 0, err)
                self.assertEqual(out, expected)

    def test_listen_says_on_stderr_when_it_is_subscribed(self):
        # No status polling here: the stderr line alone tells when to post.
        listener = self.env.spawn("listen", "said.b", "said.a", "--count", "1", "--timeout", "60")
        self.assertEqual(listener.stderr.readline(), "relaygate: subscribed to said.a, said.b\n")
        self.assertEqual(self.env.run("post", "said.b", "--text", "now").returncode, 0)
        out, _ = listener.communicate(timeout=90)
        self.assertEqual((listener.returncode, out), (0, "said.b: now\n"))

    def test_post_json_names_each_message_id(self):
        result = self.env.run("post", "ids", "--text", "x", "--count", "3", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([line["topic"] for line in lines], ["ids"] * 3)
        ids = [line["messageId"] for line in lines]
        self.assertEqual(len(set(ids)), 3)
        for value in ids:
            self.assertEqual(str(uuid.UUID(value)), value)
            self.assertEqual(uuid.UUID(value).version, 4)

    def test_a_file_that_cannot_be_used_is_one_line_and_nothing_is_posted(self):
        directory = os.path.join(self.env.root, "a-directory")
        os.mkdir(directory)
        binary = os.path.join(self.env.root, "binary")
        with open(binary, "wb") as f:
            f.write(b"text\x00with a NUL")
        broken = os.path.join(self.env.root, "broken.xml")
        with open(broken, "w") as f:
            f.write("<a><b></a>")
        cases = [
            ("missing file", ["--file", os.path.join(self.env.root, "missing")], "No such file"),
            ("a directory", ["--file", directory], "Is a directory"),
            ("not text", ["--file", binary], "not text"),
            ("not one element", ["--xml-file", broken], "not an XML payload"),
        ]
        before = self.env.status()
        for name, flags, reason in cases:
            with self.subTest(name):
                result = self.env.run("post", "unusable", *flags)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(error_lines(result)), 1, result.stderr)
                self.assertRegex(result.stderr, "^relaygate: post failed: .*" + reason)
        after = self.env.status()
        if before and before["state"] == "up":
            self.assertEqual(after["counters"]["received"], before["counters"]["received"])


class RequestLimitTest(RunningServiceTest):
    """A domain whose service accepts requests of 4096 bytes at most."""

    LIMIT = 4096

    @classmethod
    def setUpClass(cls):
        cls.env = IsolatedDomain(TOOL, service_host=SERVICE_HOST, extra_keys={"MaxRequestBytes": str(cls.LIMIT)})

    def received(self):
        started = self.env.run("post", "limit.warm-up")
        self.assertEqual(started.returncode, 0, started.stderr)
        return self.env.status()["counters"]["received"]

    def test_a_payload_sure_to_pass_the_limit_is_refused_before_it_is_sent(self):
        path = os.path.join(self.env.root, "large")
        with open(path, "w") as f:
            f.write("x" * (3 * self.LIMIT))
        cases = [
            ("command line", ["--text", "y" * (self.LIMIT + 1)]),
            ("file", ["--file", path]),
            ("standard input", ["--file", "-"]),
            ("a line of standard input", ["--stdin"]),
        ]
        for name, flags in cases:
            with self.subTest(name):
                before = self.received()
                result = self.env.run("post", "limit", *flags, input="z" * (2 * self.LIMIT) + "\n")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(error_lines(result)), 1, result.stderr)
                self.assertRegex(result.stderr, r"^relaygate: post failed: .*larger than the service accepts "
                                                r"\(MaxRequestBytes=%d\)\n$" % self.LIMIT)
                self.assertEqual(self.env.status()["counters"]["received"], before)

    def test_a_request_just_over_the_limit_is_refused_by_the_service_in_one_line(self):
        # The payload fits, the envelope around it does not: only the service
        # can tell.
        result = self.env.run("post", "limit.near", "--text", "w" * (self.LIMIT - 200))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(error_lines(result)), 1, result.stderr)
        # The size the tool sent and the limit it knows of.
        shown = re.fullmatch(r"relaygate: post failed: error code 24 \(the request is larger than the service "
                             r"accepts \(MaxRequestBytes\)\): the message is (\d+) bytes before its envelope; "
                             r"the service accepts requests of MaxRequestBytes=%d\n" % self.LIMIT, result.stderr)
        self.assertIsNotNone(shown, result.stderr)
        self.assertGreaterEqual(int(shown.group(1)), self.LIMIT - 200)
        self.assertLessEqual(int(shown.group(1)), self.LIMIT)


class ServiceLimitsTest(RunningServiceTest):
    """The topic limits of a relaygated that has them."""

    @classmethod
    def setUpClass(cls):
        cls.env = IsolatedDomain(TOOL, service_host=SERVICE_HOST,
                                 extra_keys={"MaxTopicBytes": "64", "MaxTopicsPerSession": "2"})

    def test_limits_are_named_in_the_error_line(self):
        long_topic = "t" * 65
        cases = [
            ("topic too long", ["post", long_topic, "--text", "x"],
             "relaygate: post failed: error code 25 (the topic is longer than the service accepts "
             "(MaxTopicBytes))"),
            ("too many topics", ["listen", "a", "b", "c", "--timeout", "5"],
             "error code 26 (this session has subscribed too many topics (MaxTopicsPerSession))"),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                result = self.env.run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected, result.stderr)


class PostProgressTest(RunningServiceTest):
    def test_the_timeout_line_counts_the_posts_accepted_before_it(self):
        warm = self.env.run("post", "warm-up")
        self.assertEqual(warm.returncode, 0, warm.stderr)
        service = self.env.status()["pid"]
        post = subprocess.Popen(self.env.args("post", "progress", "--stdin", "--json", "--timeout", "20"),
                                env=self.env.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            post.stdin.write("one\ntwo\n")
            post.stdin.flush()
            # Each line is printed once the service has accepted its post.
            accepted = [json.loads(post.stdout.readline()) for _ in range(2)]
            self.assertEqual([line["topic"] for line in accepted], ["progress", "progress"])
            # The third post finds the service stopped and never ends.
            stop_process(service)
            try:
                out, err = post.communicate(input="three\n", timeout=90)
            finally:
                os.kill(service, signal.SIGCONT)
        finally:
            if post.poll() is None:
                post.kill()
                post.wait()
        self.assertEqual((post.returncode, out, err),
                         (3, "", "relaygate: post did not finish within 20 seconds: 2 messages accepted, and the "
                                 "one under way may or may not have been\n"))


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
        self.assertEqual(listener.returncode, 0)   # quietly, as mosquitto_sub
        self.assertEqual(self.env.subscribers("closed.output"), 0)


class Responder(threading.Thread):
    """A program that answers one request: it listens to `topic` and posts
    "answer to <payload>" to the message's reply topic."""

    def __init__(self, env, topic):
        super().__init__(daemon=True)
        self.env, self.topic, self.request, self.error = env, topic, None, None
        self.listener = env.listen([topic], "--count", "1", "--timeout", "60", "--json")
        self.start()

    def run(self):
        try:
            self.request = json.loads(self.listener.stdout.readline())
            answered = self.env.run("post", self.request["replyTopic"], "--text", "answer to " +
                                    self.request["payload"], "--type", "answer")
            if answered.returncode != 0:
                self.error = answered.stderr
        except Exception as error:  # reported by finish()
            self.error = repr(error)

    def finish(self, test):
        self.join(timeout=90)
        self.listener.communicate(timeout=60)
        test.assertIsNone(self.error)
        return self.request


class RequestTest(RunningServiceTest):
    def test_request_prints_the_first_answer_on_a_fresh_reply_topic(self):
        reply_topics = []
        for number, (flags, check) in enumerate([
            (["--json"], lambda out: json.loads(out)),
            ([], lambda out: out),
            (["--raw"], lambda out: out),
        ]):
            with self.subTest(flags):
                responder = Responder(self.env, "service.%d" % number)
                result = self.env.run("request", "service.%d" % number, "--text", "question %d" % number,
                                      "--timeout", "60", *flags)
                request = responder.finish(self)
                self.assertEqual(result.returncode, 0, result.stderr)
                reply_topic = request["replyTopic"]
                reply_topics.append(reply_topic)
                self.assertRegex(reply_topic, r"^_reply\.[0-9a-f-]{36}$")
                self.assertEqual(request["payload"], "question %d" % number)
                if flags == ["--json"]:
                    answer = json.loads(result.stdout)
                    self.assertEqual((answer["topic"], answer["type"], answer["payload"]),
                                     (reply_topic, "answer", "answer to question %d" % number))
                elif flags == ["--raw"]:
                    self.assertEqual(result.stdout, "answer to question %d\n" % number)
                else:   # the answer's payload alone
                    self.assertEqual(result.stdout, "answer to question %d\n" % number)
                self.assertEqual(self.env.subscribers(reply_topic), 0)
        self.assertEqual(len(set(reply_topics)), len(reply_topics))

    def test_request_without_an_answer_times_out_and_unsubscribes(self):
        self.env.listen(["nobody.home"])   # subscribed, but never answers
        result = self.env.run("request", "nobody.home", "--text", "anyone?", "--timeout", "1")
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr, "relaygate: request: no answer within 1 seconds\n")
        self.assertEqual(result.stdout, "")
        status = self.env.status()
        self.assertEqual([t for t in status["topics"] if t["topic"].startswith("_reply.")], [])


class StatusAndStopTest(RunningServiceTest):
    @classmethod
    def setUpClass(cls):
        # A listener whose host went away restarts it after its backoff
        # pause; a short one keeps the test short where the library reads it.
        cls.env = IsolatedDomain(TOOL, service_host=SERVICE_HOST, extra_keys={"BackoffPauseMillis": "200"})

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
        self.assertIn({"topic": "status.topic", "subscribers": 1, "routed": 1, "dropped": 0}, status["busiestTopics"])
        self.assertGreater(status["process"]["residentBytes"], 0)
        self.assertGreaterEqual(status["sessions"]["count"], 1)

        table = self.env.run("status")
        self.assertEqual(table.returncode, 0, table.stderr)
        rows = [line.split() for line in table.stdout.splitlines()]
        self.assertIn(["state", "up"], rows)
        self.assertIn(["port", str(self.env.port)], rows)
        self.assertIn(["status.topic", "1"], rows)
        self.assertIn(["status.topic", "1", "1", "0"], rows)   # subscribers, routed, dropped
        self.assertEqual(len([row for row in rows if row[:1] == ["process"]]), 1, table.stdout)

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


    def test_stop_names_the_process_that_restarted_the_host(self):
        listener = self.env.listen(["restarter"])
        # Receiving: its poll is held.
        self.assertTrue(wait_until(lambda: self.env.status()["sessions"]["heldPolls"] >= 1))
        first = self.env.status()["pid"]
        stopped = self.env.run("stop", "--timeout", "60")
        self.assertEqual(stopped.returncode, 1)
        self.assertEqual(len(error_lines(stopped)), 1, stopped.stderr)
        with open(self.env.lock_path) as f:
            second = int(f.read().strip())
        self.assertNotEqual(second, first)
        status = self.env.status()
        if status.get("startedBy"):
            starter = "process %d (relaygate)" % listener.pid
            self.assertEqual(status["startedBy"], listener.pid)
        else:
            starter = "a client of the domain"
        self.assertEqual(stopped.stderr,
                         "relaygate: the service host of domain %s (pid %d) stopped, but %s started a new one "
                         "at once (pid %d); stop the programs that use the domain first\n"
                         % (self.env.domain, first, starter, second))
        listener.send_signal(signal.SIGTERM)
        listener.communicate(timeout=60)
        again = self.env.run("stop", "--timeout", "60")
        self.assertEqual(again.returncode, 0, again.stderr)

    def test_sessions_table_lists_each_session(self):
        listener = self.env.listen(["table.a", "table.b"])
        status = self.env.status()
        table = self.env.run("status", "--sessions")
        self.assertEqual(table.returncode, 0, table.stderr)
        sections = table.stdout.split("\n\n")
        # Summary, topics, the busiest topics when there was traffic, sessions.
        self.assertIn(len(sections), (3, 4), table.stdout)
        sessions = sections[-1].splitlines()
        if "list" in status["sessions"]:
            self.assertEqual(sessions[0].split(), ["SESSION", "PID", "PROGRAM", "AGE", "IDLE", "QUEUED", "BYTES",
                                                   "POLLS", "DROPPED", "TOPICS"])
            self.assertEqual(len(sessions) - 1, len(status["sessions"]["list"]))
            # The listener's row names its process, as the kernel knows it.
            rows = [line.split() for line in sessions[1:] if line.endswith("table.a,table.b")]
            self.assertEqual(len(rows), 1, sessions)
            self.assertEqual(rows[0][1:3], [str(listener.pid), "relaygate"], sessions)
        else:
            self.assertEqual(sessions, ["(this service host does not list its sessions)"])
        listener.send_signal(signal.SIGTERM)
        listener.communicate(timeout=60)


class SessionEndTest(RunningServiceTest):
    def test_a_post_ends_its_session_when_it_is_done(self):
        for i in range(3):
            posted = self.env.run("post", "ended", "--text", "m%d" % i)
            self.assertEqual(posted.returncode, 0, posted.stderr)
        # Each post's session ended with it, so nothing stays behind queueing
        # copies until its idle time runs out.
        self.assertEqual(self.env.status()["sessions"]["count"], 0)


class NewDomainTest(unittest.TestCase):
    """A domain whose store does not exist yet is made on first use; since
    that is also what a mistyped --domain does, the tool says so, once."""

    def setUp(self):
        self.env = IsolatedDomain(TOOL, service_host="/nonexistent/relaygated")

    def tearDown(self):
        self.env.close()

    def test_a_new_domain_is_announced_once(self):
        store = os.path.join(self.env.config_dir, "freshdomain.ini")
        post = [TOOL, "post", "t", "--text", "x", "--domain", "freshdomain"]
        first = subprocess.run(post, env=self.env.env, stderr=subprocess.PIPE, text=True, timeout=90)
        self.assertIn('created the new domain "freshdomain"', first.stderr)
        self.assertIn(store, first.stderr)
        self.assertTrue(os.path.exists(store))
        second = subprocess.run(post, env=self.env.env, stderr=subprocess.PIPE, text=True, timeout=90)
        self.assertNotIn("created the new domain", second.stderr)


class DomainSelectionTest(unittest.TestCase):
    """--domain before or after the command, and RELAYGATE_DOMAIN; status
    answers for a domain without starting anything."""

    def setUp(self):
        self.env = IsolatedDomain(TOOL, service_host="/nonexistent/relaygated")

    def tearDown(self):
        self.env.close()

    def status_domain(self, args, variable=None):
        env = dict(self.env.env)
        env.pop("RELAYGATE_DOMAIN", None)
        if variable is not None:
            env["RELAYGATE_DOMAIN"] = variable
        result = subprocess.run([TOOL] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, timeout=30)
        return result

    def test_where_the_domain_comes_from(self):
        cases = [
            ("after the command", ["status", "--json", "--domain", "after"], None, "after"),
            ("before the command", ["--domain", "before", "status", "--json"], None, "before"),
            ("before, with =", ["--domain=joined", "status", "--json"], None, "joined"),
            ("from the environment", ["status", "--json"], "fromenv", "fromenv"),
            ("the flag wins over the environment", ["status", "--json", "--domain", "flag"], "fromenv", "flag"),
            ("neither", ["status", "--json"], None, "default"),
        ]
        for name, args, variable, expected in cases:
            with self.subTest(name):
                result = self.status_domain(args, variable)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(json.loads(result.stdout)["domain"], expected)

    def test_a_bad_domain_names_where_it_came_from(self):
        cases = [
            (["status", "--domain", "../up"], None, "for --domain"),
            (["status"], "../up", "of $RELAYGATE_DOMAIN"),
            (["--domain", "a", "status", "--domain", "b"], None, "'--domain' cannot be specified more than once"),
        ]
        for args, variable, expected in cases:
            with self.subTest(args):
                result = self.status_domain(args, variable)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(error_lines(result)), 1, result.stderr)
                self.assertIn(expected, result.stderr)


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
                # The library's reason replaces the general one.
                general = "(no service host could be reached or started, or the call failed)"
                self.assertNotIn(general, result.stderr)

    def test_listen_fails_and_says_why(self):
        result = self.env.run("listen", "nowhere", "--timeout", "5")
        self.assertEqual(result.returncode, 1)
        self.assertIn("error code 10", result.stderr)

    def test_status_reports_down(self):
        table = self.env.run("status")
        self.assertEqual(table.returncode, 1)
        self.assertIn(["state", "down"], [line.split() for line in table.stdout.splitlines()])
        status = self.env.status()
        self.assertEqual((status["state"], status["port"], status["domain"], status["lockFile"]),
                         ("down", self.env.port, self.env.domain, self.env.lock_path))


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
            ["post", "t", "--file", "a", "--text", "b"],
            ["post", "t", "--xml-file", "a", "--stdin"],
            ["post", "t", "--file"],
            ["post", "t", "--timeout", "0"],
            ["post", "t", "--timeout", "+5"],
            ["listen", "t", "--json", "--raw"],
            ["listen", "t", "--no-newline"],
            ["request"],
            ["request", "t", "--timeout", "0"],
            ["request", "t", "--stdin"],
            ["request", "t", "--reply-topic", "mine"],
            ["request", "a", "b"],
            ["status", "--sessions=yes"],
            ["help", "frobnicate"],
            ["help", "post", "extra"],
            ["--domain"],
            ["--domain", "d"],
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
            "post": ["--text", "--xml", "--file", "--xml-file", "--stdin", "--type", "--reply-topic",
                     "--delivery-mode", "--session-id", "--count", "--timeout", "--json", "--domain"],
            "listen": ["--count", "--timeout", "--json", "--raw", "--no-newline", "--domain"],
            "request": ["--text", "--xml", "--file", "--xml-file", "--type", "--delivery-mode", "--session-id",
                        "--timeout", "--json", "--raw", "--no-newline", "--domain"],
            "status": ["--json", "--sessions", "--domain"],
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
                # `relaygate help COMMAND` is the same text.
                spelled = subprocess.run([TOOL, "help", command], env=self.env.env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual((spelled.returncode, spelled.stdout), (0, result.stdout))
        for args in [["--help"], ["help"], ["-h"]]:
            overview = subprocess.run([TOOL] + args, stdout=subprocess.PIPE, text=True, timeout=30)
            self.assertEqual(overview.returncode, 0)
            for command in list(cases) + ["help"]:
                self.assertIn("  " + command + " ", overview.stdout)
        self.assertFalse(self.env.lock_is_held())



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
                "sessions": {"count": 2, "queueDepths": [0, 5], "heldPolls": 1},
                "topics": [{"topic": "a", "subscribers": 2}, {"topic": "line\nbreak", "subscribers": 1}],
                "counters": {"received": 9, "delivered": 8, "dropped": 1, "faults": 3}}
        self.serve(http_reply(200, json.dumps(body).encode()))
        self.assertEqual(self.env.status(), dict(body, state="up", lockFile=self.env.lock_path))
        table = self.env.run("status")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn("line\\nbreak  1", table.stdout)
        self.assertIn("received 9, delivered 8, dropped 1, faults 3", table.stdout)
        self.assertIn("sessions     2 (1 held poll, 5 queued messages, deepest queue 5)", table.stdout)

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

    def test_the_fields_of_a_newer_service_are_shown_when_present(self):
        body = {"domain": self.env.domain, "port": self.env.port, "pid": 4242, "version": "0.2.0",
                "startedBy": os.getpid(), "uptimeSeconds": 3725,
                "connections": {"open": 3, "max": 4096},
                "limits": {"pollHoldSeconds": 20, "maxRequestBytes": 1048576},
                "sessions": {"count": 2, "queueDepths": [0, 3], "heldPolls": 1,
                             "list": [{"id": 1, "pid": 4100, "program": "my\tapp", "ageSeconds": 40,
                                       "idleSeconds": 0, "topics": ["alarms", "a\tb"],
                                       "queued": 0, "queuedBytes": 0, "heldPolls": 1, "dropped": 0},
                                      {"id": 2, "pid": None, "program": None, "ageSeconds": 7300,
                                       "idleSeconds": 61, "topics": [],
                                       "queued": 3, "queuedBytes": 812, "heldPolls": 0, "dropped": 4}]},
                "topics": [{"topic": "alarms", "subscribers": 2}],
                "busiestTopics": [{"topic": "alarms", "subscribers": 2, "routed": 10, "dropped": 0},
                                  {"topic": "gone\tquiet", "subscribers": 0, "routed": 3, "dropped": 1}],
                "process": {"residentBytes": 11464704, "openDescriptors": 18, "cpuSeconds": 0.21},
                "counters": {"received": 10, "delivered": 7, "dropped": 0, "faults": 1, "heldSends": 2,
                             "duplicates": 0, "refused": 5},
                "federation": {"state": "connected", "server": "nats://127.0.0.1:4222", "reconnects": 1,
                               "published": 5, "received": 3, "dropped": 0}}
        self.serve(http_reply(200, json.dumps(body).encode()))
        self.assertEqual(self.env.status(), dict(body, state="up", lockFile=self.env.lock_path))
        table = self.env.run("status", "--sessions")
        self.assertEqual(table.returncode, 0, table.stderr)
        with open("/proc/self/comm") as f:
            me = f.read().strip()
        self.assertEqual(table.stdout, "\n".join([
            "domain       " + self.env.domain,
            "state        up",
            "port         %d" % self.env.port,
            "lock file    " + self.env.lock_path,
            "pid          4242",
            "version      0.2.0",
            "uptime       1 h 2 min",
            "started by   %d (%s)" % (os.getpid(), me),
            "connections  3 of 4096",
            "process      10.9 MiB resident, 18 open descriptors, 0.21 s of CPU",
            "sessions     2 (1 held poll, 3 queued messages, deepest queue 3)",
            "counters     received 10, delivered 7, dropped 0, faults 1, held sends 2, duplicates 0, refused 5",
            "federation   connected, nats://127.0.0.1:4222 (reconnects 1, published 5, received 3, dropped 0)",
            "",
            "TOPIC   SUBSCRIBERS",
            "alarms  2",
            "",
            "BUSIEST TOPIC  SUBSCRIBERS  ROUTED  DROPPED",
            "alarms         2            10      0",
            "gone\\tquiet    0            3       1",
            "",
            "SESSION  PID      PROGRAM  AGE        IDLE       QUEUED  BYTES  POLLS  DROPPED  TOPICS",
            "1        4100     my\\tapp  40 s       0 s        0       0      1      0        alarms,a\\tb",
            "2        unknown  unknown  2 h 1 min  1 min 1 s  3       812    0      4",
            ""]))

    def test_a_starter_that_has_gone_is_said_to_be_gone(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        body = dict(self.GOOD, domain=self.env.domain, startedBy=gone.pid)
        self.serve(http_reply(200, json.dumps(body).encode()))
        table = self.env.run("status")
        self.assertIn("started by   %d (no longer running)\n" % gone.pid, table.stdout)

    def test_a_bad_newer_field_is_an_error(self):
        good = dict(self.GOOD, domain=self.env.domain)
        cases = [
            ("version not a string", dict(good, version=2)),
            ("negative uptime", dict(good, uptimeSeconds=-1)),
            ("connections not an object", dict(good, connections=3)),
            ("session list not an array", dict(good, sessions=dict(good["sessions"], list={}))),
            ("session topic not a string", dict(good, sessions=dict(good["sessions"], list=[{"topics": [1]}]))),
            ("session pid not a count", dict(good, sessions=dict(good["sessions"], list=[{"pid": "4100"}]))),
            ("session pid negative", dict(good, sessions=dict(good["sessions"], list=[{"pid": -1}]))),
            ("session program not a string", dict(good, sessions=dict(good["sessions"], list=[{"pid": 1, "program": 7}]))),
            ("federation without a state", dict(good, federation={"server": "nats://x"})),
            ("busiest topics not an array", dict(good, busiestTopics={})),
            ("busiest topic without its routed count",
             dict(good, busiestTopics=[{"topic": "t", "subscribers": 0, "dropped": 0}])),
            ("busiest topic's name not a string",
             dict(good, busiestTopics=[{"topic": 5, "subscribers": 0, "routed": 1, "dropped": 0}])),
            ("process not an object", dict(good, process=[])),
            ("resident bytes negative", dict(good, process={"residentBytes": -1})),
            ("cpu seconds not a number", dict(good, process={"cpuSeconds": "0.2"})),
            ("truncated not a flag", dict(good, truncated="yes")),
        ]
        for number, (name, body) in enumerate(cases):
            with self.subTest(name):
                if number:
                    self.doCleanups()
                self.serve(http_reply(200, json.dumps(body).encode()))
                result = self.env.run("status")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(error_lines(result)), 1, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_a_silent_port_is_down(self):
        status = self.env.status()
        self.assertEqual(status["state"], "down")
        self.assertIn(str(self.env.port), status["reason"])


class _SilentHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.server.accepted.set()
        self.server.release.wait(120)


class UnansweringServiceTest(unittest.TestCase):
    """A service host that holds the lock and accepts connections but never
    answers: only --timeout ends the wait before the library's own limits."""

    def setUp(self):
        self.env = IsolatedDomain(TOOL, service_host="/nonexistent/relaygated")
        self.lock = open(self.env.lock_path, "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.lock.write(str(os.getpid()))
        self.lock.flush()
        socketserver.TCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", self.env.port), _SilentHandler)
        self.server.daemon_threads = True
        self.server.accepted, self.server.release = threading.Event(), threading.Event()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def tearDown(self):
        self.server.release.set()
        self.server.shutdown()
        self.server.server_close()
        self.lock.close()
        self.env.close()

    def test_timeout_bounds_the_whole_command(self):
        cases = [
            ("post", ["post", "t", "--text", "x", "--timeout", "1"],
             "relaygate: post did not finish within 1 seconds: 0 of 1 messages accepted, and the one under way "
             "may or may not have been\n"),
            ("post of lines", ["post", "t", "--stdin", "--timeout", "1"],
             "relaygate: post did not finish within 1 seconds: 0 messages accepted, and the one under way "
             "may or may not have been\n"),
            ("request", ["request", "t", "--text", "x", "--timeout", "1"],
             "relaygate: request: no answer within 1 seconds\n"),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                self.server.accepted.clear()
                result = self.env.run(*args, input="a\nb\n", timeout=60)
                self.assertTrue(self.server.accepted.is_set())
                self.assertEqual((result.returncode, result.stderr, result.stdout), (3, expected, ""))


if __name__ == "__main__":
    unittest.main()
