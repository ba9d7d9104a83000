"""Request and reply with the relaygate tool, and the signs of readiness a
script waits for: each case runs against a real relaygated of its own
domain, and no case polls the service to learn when to post."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from isolated_domain import IsolatedDomain, stop_process, wait_until  # noqa: E402

TOOL = os.environ["RELAYGATE_TOOL"]
SERVICE_HOST = os.environ["RELAYGATED"]


class ToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = IsolatedDomain(TOOL, service_host=SERVICE_HOST)
        started = cls.env.run("post", "warm-up")
        assert started.returncode == 0, started.stderr

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def ready_file(self, name):
        path = os.path.join(self.env.root, name)
        if os.path.exists(path):
            os.unlink(path)
        return path

    def start(self, command, *args, ready):
        """Starts `command` and waits for its ready file alone."""
        # The domain goes first: whatever follows "--" belongs to reply's command.
        child = subprocess.Popen([TOOL, "--domain", self.env.domain, command, "--ready-file", ready] + list(args),
                                 env=self.env.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.env._children.append(child)
        appeared = wait_until(lambda: os.path.exists(ready) or child.poll() is not None, timeout=60)
        if not appeared or child.poll() is not None:
            out, err = child.communicate(timeout=30) if child.poll() is not None else ("", "")
            self.fail("%s did not get ready (%r): %s%s" % (command, child.returncode, out, err))
        return child


class ReplyTest(ToolTest):
    def test_request_prints_the_answer_of_a_responder(self):
        cases = [
            # (name, reply's answer flags, request's flags, expected stdout)
            ("fixed text", ["--text", "tea time"], [], "tea time\n"),
            ("command sees the payload", ["--", "tr", "a-z", "A-Z"], ["--text", "make me big"], "MAKE ME BIG\n"),
            ("command sees the header", ["--", "sh", "-c", 'printf "%s|%s" "$RELAYGATE_TOPIC" "$RELAYGATE_TYPE"'],
             ["--type", "ask"], "reply.%d|ask\n"),
            ("xml payload reaches the command", ["--", "cat"], ["--xml", "<q n=\"1\">x</q>"], "<q n=\"1\">x</q>\n"),
            ("only one final newline is dropped", ["--", "printf", "a\\n\\n"], [], "a\n\n"),
            ("raw without newline", ["--text", "exact"], ["--raw", "--no-newline"], "exact"),
        ]
        for number, (name, answer, request_flags, expected) in enumerate(cases):
            with self.subTest(name):
                topic = "reply.%d" % number
                responder = self.start("reply", topic, "--count", "1", "--timeout", "60", *answer,
                                       ready=self.ready_file("reply.%d.ready" % number))
                result = self.env.run("request", topic, "--timeout", "60", *request_flags)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected.replace("%d", str(number)))
                self.assertEqual(result.stderr, "")
                _, err = responder.communicate(timeout=60)
                self.assertEqual(responder.returncode, 0, err)
                self.assertEqual(err, "relaygate: answering %s\n" % topic)

    def test_verbose_request_names_the_reply_topic_and_json_has_the_message(self):
        ready = self.ready_file("verbose.ready")
        responder = self.start("reply", "verbose", "--count", "1", "--text", "yes", "--type", "answer", ready=ready)
        result = self.env.run("request", "verbose", "--json", "-v", "--timeout", "60")
        self.assertEqual(result.returncode, 0, result.stderr)
        answer = json.loads(result.stdout)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertRegex(lines[0], r"^relaygate: request: posting to verbose with reply topic _reply\.[0-9a-f-]{36}$")
        reply_topic = lines[0].rsplit(" ", 1)[1]
        self.assertEqual(lines[1], "relaygate: request: answer on %s [answer]" % reply_topic)
        self.assertEqual((answer["topic"], answer["type"], answer["payload"]), (reply_topic, "answer", "yes"))
        responder.communicate(timeout=60)
        self.assertEqual(responder.returncode, 0)

    def test_a_failing_command_sends_no_answer_and_the_next_request_is_answered(self):
        ready = self.ready_file("fails.ready")
        script = 'read -r line; [ "$line" = good ] && echo fine || exit 7'
        responder = self.start("reply", "fails", "--", "sh", "-c", script, ready=ready)
        failed = self.env.run("request", "fails", "--text", "bad", "--timeout", "2")
        self.assertEqual((failed.returncode, failed.stdout), (3, ""))
        answered = self.env.run("request", "fails", "--text", "good", "--timeout", "60")
        self.assertEqual((answered.returncode, answered.stdout), (0, "fine\n"), answered.stderr)
        os.kill(responder.pid, signal.SIGTERM)
        _, err = responder.communicate(timeout=60)
        self.assertEqual(responder.returncode, 128 + signal.SIGTERM)
        self.assertIn("relaygate: reply: sh exited with status 7; no answer sent to _reply.", err)
        self.assertEqual(self.env.subscribers("fails"), 0)

    def test_a_signal_ends_a_command_that_hangs(self):
        ready = self.ready_file("hangs.ready")
        started = os.path.join(self.env.root, "hangs.started")
        responder = self.start("reply", "hangs", "--", "sh", "-c", 'touch "$0"; exec sleep 600', started,
                               ready=ready)
        request = self.env.spawn("request", "hangs", "--timeout", "600")
        self.assertTrue(wait_until(lambda: os.path.exists(started), timeout=60))
        os.kill(responder.pid, signal.SIGTERM)
        _, err = responder.communicate(timeout=60)
        self.assertEqual(responder.returncode, 128 + signal.SIGTERM, err)
        self.assertIn("relaygate: reply: sh exited with status %d; no answer sent" % (128 + signal.SIGTERM), err)
        self.assertEqual(self.env.subscribers("hangs"), 0)
        os.kill(request.pid, signal.SIGINT)   # it waits for an answer that will not come
        request.communicate(timeout=60)
        self.assertEqual(request.returncode, 128 + signal.SIGINT)

    def test_a_message_without_a_reply_topic_is_not_answered(self):
        ready = self.ready_file("plain.ready")
        responder = self.start("reply", "plain", "--count", "1", "--text", "x", ready=ready)
        self.assertEqual(self.env.run("post", "plain", "--text", "no reply wanted").returncode, 0)
        answered = self.env.run("request", "plain", "--timeout", "60")
        self.assertEqual((answered.returncode, answered.stdout), (0, "x\n"), answered.stderr)
        _, err = responder.communicate(timeout=60)
        self.assertEqual(responder.returncode, 0, err)
        self.assertIn("relaygate: reply: a message on plain has no reply topic; not answered\n", err)

    def test_request_to_a_topic_without_subscriber_fails_at_once(self):
        result = self.env.run("request", "nobody.here", "--text", "anyone?", "--timeout", "600", timeout=60)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "relaygate: request: no subscriber of nobody.here at the service; "
                                        "start a responder first (relaygate reply nobody.here ...)\n")
        topics = [t["topic"] for t in self.env.status()["topics"]]
        self.assertEqual([t for t in topics if t.startswith("_reply.")], [])

    def test_reply_mistakes_are_one_line_and_status_2(self):
        cases = [
            (["reply"], "a TOPIC is required"),
            (["reply", "t"], "the answer is given with --text TEXT or as a command after \"--\""),
            (["reply", "t", "--text", "a", "--", "cat"], "--text and a COMMAND exclude each other"),
            (["reply", "t", "--text", "bell\x07"], "the value for --text is invalid"),
            (["reply", "", "--text", "a"], "the topic must not be empty"),
            (["reply", "t", "--text", "a", "--count", "0"], "--count"),
        ]
        for args, message in cases:
            with self.subTest(args):
                result = subprocess.run([TOOL] + args, env=self.env.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)


class ReadyFileTest(ToolTest):
    def test_listen_writes_its_ready_file_once_subscribed(self):
        ready = self.ready_file("listen.ready")
        listener = self.start("listen", "ready.b", "ready.a", "--count", "1", "--raw", ready=ready)
        with open(ready) as f:
            self.assertEqual(f.read(), "ready.a\nready.b\n")
        self.assertEqual(self.env.run("post", "ready.a", "--text", "first try").returncode, 0)
        out, err = listener.communicate(timeout=60)
        self.assertEqual((listener.returncode, out), (0, "first try\n"), err)

    def test_a_ready_file_that_cannot_be_written_fails_and_unsubscribes(self):
        ready = os.path.join(self.env.root, "no-such-folder", "ready")
        for command in (["listen", "unwritable"], ["reply", "unwritable", "--text", "x"]):
            with self.subTest(command[0]):
                result = self.env.run(*(command + ["--ready-file", ready]))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("cannot write the ready file %s: No such file or directory" % ready, result.stderr)
                self.assertEqual(self.env.subscribers("unwritable"), 0)

    def test_listen_into_a_closed_pipe_ends_quietly_with_0(self):
        ready = self.ready_file("head.ready")
        # `relaygate listen t | head -n 1`, as a shell runs it.
        pipeline = subprocess.Popen(["bash", "-c", '"$0" listen pipe.closed --ready-file "$1" --domain "$2" | head -n 1; '
                                     'echo "status ${PIPESTATUS[0]}" >&2', TOOL, ready, self.env.domain],
                                    env=self.env.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_until(lambda: os.path.exists(ready), timeout=60))
        for text in ["one", "two", "three"]:
            self.assertEqual(self.env.run("post", "pipe.closed", "--text", text).returncode, 0)
            if pipeline.poll() is not None:
                break
        out, err = pipeline.communicate(timeout=60)
        self.assertEqual(out, "pipe.closed: one\n")
        self.assertEqual(err, "relaygate: subscribed to pipe.closed\nstatus 0\n")
        self.assertEqual(self.env.subscribers("pipe.closed"), 0)


class TimeoutBoundTest(ToolTest):
    """--timeout bounds the whole of listen and reply, also when the service
    stops answering: here it is stopped (SIGSTOP) once they subscribed, so
    their last calls (unsubscribe, end of session) would wait for the
    library's own limits (half a minute each) without the bound."""

    def service_pid(self):
        with open(self.env.lock_path) as f:
            return int(f.read().strip())

    def test_a_stalled_service_keeps_neither_command_past_its_timeout(self):
        for command in (["listen", "stalled.listen"], ["reply", "stalled.reply", "--text", "x"]):
            with self.subTest(command[0]):
                ready = self.ready_file(command[1] + ".ready")
                child = self.start(command[0], *(command[1:] + ["--timeout", "3"]), ready=ready)
                pid = self.service_pid()
                stop_process(pid)
                try:
                    started = time.monotonic()
                    try:
                        _, err = child.communicate(timeout=25)
                    except subprocess.TimeoutExpired:
                        child.kill()
                        child.communicate()
                        self.fail("%s was still running 25 s after the service stopped" % command[0])
                    took = time.monotonic() - started
                finally:
                    os.kill(pid, signal.SIGCONT)
                self.assertEqual(child.returncode, 3, err)
                self.assertIn("relaygate: %s gave up: the dispatcher service did not let it finish within 3 seconds"
                              % command[0], err)
                self.assertLess(took, 20)

    def test_a_timeout_leaves_ctrl_c_to_the_command(self):
        # The thread that bounds the command must not take the signal: the
        # command removes its subscription and exits 128 + SIGINT.
        for command in (["listen", "interrupted.listen"], ["reply", "interrupted.reply", "--text", "x"]):
            with self.subTest(command[0]):
                child = self.start(command[0], *(command[1:] + ["--timeout", "120"]),
                                   ready=self.ready_file(command[1] + ".ready"))
                child.send_signal(signal.SIGINT)
                _, err = child.communicate(timeout=60)
                self.assertEqual(child.returncode, 128 + signal.SIGINT, err)
                self.assertEqual(self.env.subscribers(command[1]), 0)



if __name__ == "__main__":
    unittest.main()
