"""What the relaygate tool takes and says: XML files as editors write them,
and error lines a user can act on.  Each case runs the tool as a user does,
against a relaygated of its own domain where a message must travel."""

import json
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from isolated_domain import IsolatedDomain, wait_until  # noqa: E402

TOOL = os.environ["RELAYGATE_TOOL"]
SERVICE_HOST = os.environ["RELAYGATED"]


class RunningDomain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = IsolatedDomain(TOOL, service_host=SERVICE_HOST)
        started = cls.env.run("post", "warm-up")
        assert started.returncode == 0, started.stderr

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def listen_ready(self, topic, *flags):
        ready = os.path.join(self.env.root, topic + ".ready")
        if os.path.exists(ready):
            os.unlink(ready)
        child = self.env.spawn("listen", topic, "--ready-file", ready, *flags)
        self.assertTrue(wait_until(lambda: os.path.exists(ready) or child.poll() is not None, timeout=60))
        self.assertIsNone(child.poll(), child.stderr.read() if child.poll() is not None else "")
        return child


class XmlFileTest(RunningDomain):
    ELEMENT = '<order id="7"><item>tea</item></order>'

    def test_what_an_editor_writes_arrives_as_the_element(self):
        cases = [
            ("trailing newline", ELEMENT_TEXT + "\n", ["white space after the element"]),
            ("declaration", '<?xml version="1.0" encoding="UTF-8"?>\n' + ELEMENT_TEXT + "\n",
             ["an XML declaration", "white space before the element", "white space after the element"]),
            ("byte order mark", "\ufeff" + ELEMENT_TEXT, ["a byte order mark"]),
            ("comments around", "<!-- made by hand -->\n" + ELEMENT_TEXT + "\n<!-- end -->\n",
             ["a comment before the element", "white space before the element", "white space after the element",
              "a comment after the element"]),
            ("all of them, CRLF", "\ufeff<?xml version='1.0'?>\r\n<!-- x -->\r\n" + ELEMENT_TEXT + "\r\n",
             ["a byte order mark", "an XML declaration", "white space before the element",
              "a comment before the element", "white space after the element"]),
            ("nothing to take off", ELEMENT_TEXT, []),
        ]
        for number, (name, content, removed) in enumerate(cases):
            with self.subTest(name):
                path = os.path.join(self.env.root, "doc%d.xml" % number)
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(content)
                topic = "xml.%d" % number
                for source in (["--xml-file", path], ["--xml-file", "-"]):
                    listener = self.listen_ready(topic, "--count", "1", "--raw", "--no-newline")
                    stdin = content if source[1] == "-" else None
                    posted = self.env.run("post", topic, *source, "-v", input=stdin)
                    self.assertEqual(posted.returncode, 0, posted.stderr)
                    name_shown = "standard input" if source[1] == "-" else path
                    expected = ("relaygate: post: took off %s: %s\n" % (name_shown, ", ".join(removed))
                                if removed else "")
                    self.assertEqual(sorted(posted.stderr.splitlines()), sorted(expected.splitlines()))
                    out, err = listener.communicate(timeout=60)
                    self.assertEqual((listener.returncode, out), (0, ELEMENT_TEXT), err)

    def test_what_is_not_one_element_is_refused_with_the_fix(self):
        cases = [
            ("two elements", ELEMENT_TEXT + "<b/>", "put the rest inside it, or send the file as text with --file"),
            ("text after", ELEMENT_TEXT + " tail", "put the rest inside it, or send the file as text with --file"),
            ("doctype", "<!DOCTYPE order>\n" + ELEMENT_TEXT, "remove the <!DOCTYPE ...> declaration"),
            ("processing instruction", '<?xml-stylesheet href="a.xsl"?>' + ELEMENT_TEXT,
             "remove the processing instruction (<?...?>) outside the element"),
            ("undeclared prefix", "<p:a/>", "declare every prefix inside the element"),
            ("only a declaration", '<?xml version="1.0"?>\n', "the file holds no element"),
        ]
        for number, (name, content, fix) in enumerate(cases):
            with self.subTest(name):
                path = os.path.join(self.env.root, "bad%d.xml" % number)
                with open(path, "w") as f:
                    f.write(content)
                before = self.env.status()["counters"]["received"]
                result = self.env.run("post", "xml.bad", "--xml-file", path)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("relaygate: post failed: the content of %s is not an XML "
                                                         "payload: " % path), result.stderr)
                self.assertIn(fix, result.stderr)
                self.assertEqual(self.env.status()["counters"]["received"], before)


ELEMENT_TEXT = XmlFileTest.ELEMENT


class TimestampTest(RunningDomain):
    STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"

    def test_listen_stamps_each_message_with_the_time_it_came(self):
        for number, flags in enumerate([[], ["--json"]]):
            with self.subTest(flags):
                topic = "stamp.%d" % number
                listener = self.listen_ready(topic, "--count", "1", "--timestamp", *flags)
                self.assertEqual(self.env.run("post", topic, "--text", "hi").returncode, 0)
                out, err = listener.communicate(timeout=60)
                self.assertEqual(listener.returncode, 0, err)
                if flags:
                    message = json.loads(out)
                    self.assertRegex(message["receivedAt"], "^%s$" % self.STAMP)
                    self.assertEqual((message["topic"], message["payload"]), (topic, "hi"))
                else:
                    self.assertRegex(out, r"^%s %s: hi\n$" % (self.STAMP, re.escape(topic)))


class MessagesTest(unittest.TestCase):
    """Error lines that say what to do, and help that reads as text; nothing
    here may start a service host."""

    def setUp(self):
        self.env = IsolatedDomain(TOOL, service_host=SERVICE_HOST)

    def tearDown(self):
        self.env.close()

    def test_mistakes_say_what_to_do(self):
        cases = [
            (["post", "t", "Hello"], "relaygate post: unexpected word 'Hello': the payload is given with --text "
                                     "(or --xml, --file, --xml-file), as in --text 'Hello' (see 'relaygate post --help')"),
            (["request", "t", "Hi there"], "relaygate request: unexpected word 'Hi there': the payload is given with "
                                           "--text (or --xml, --file, --xml-file), as in --text 'Hi there'"),
            (["post", "t", "--text", "a", "b"], "relaygate post: unexpected word 'b' (see"),
            (["status", "extra"], "relaygate status: unexpected word 'extra' (see"),
            (["pub", "t"], "relaygate: unknown command 'pub'; did you mean 'post'?"),
            (["sub", "t"], "relaygate: unknown command 'sub'; did you mean 'listen'?"),
            (["help", "sub"], "relaygate: unknown command 'sub'; did you mean 'listen'?"),
            (["frobnicate"], "relaygate: unknown command 'frobnicate' (see"),
            (["listen", "t", "--timestamp", "--raw"], "relaygate listen: --timestamp does not go with --raw"),
        ]
        for args, message in cases:
            with self.subTest(args):
                result = subprocess.run([TOOL] + args, env=self.env.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertFalse(self.env.lock_is_held())

    def test_help_reads_as_text(self):
        overview = subprocess.run([TOOL, "help"], stdout=subprocess.PIPE, text=True, timeout=30).stdout
        for args in (["help", "help"], ["--help"], ["-h"]):
            with self.subTest(args):
                result = subprocess.run([TOOL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        timeout=30)
                self.assertEqual((result.returncode, result.stdout), (0, overview), result.stderr)
        self.assertIn("  reply TOPIC ", overview)
        for command in ["post", "listen", "request", "reply", "status", "stop"]:
            with self.subTest(command):
                text = subprocess.run([TOOL, "help", command], stdout=subprocess.PIPE, text=True, timeout=30).stdout
                self.assertNotIn(" [ --", text)
                self.assertIn("  -h, --help ", text)
        for command in ["post", "request"]:
            with self.subTest(command + " --delivery-mode"):
                text = subprocess.run([TOOL, "help", command], stdout=subprocess.PIPE, text=True, timeout=30).stdout
                flat = " ".join(text.split())
                self.assertIn("carried to receivers as it is; the service does not act on it", flat)

    def test_version_names_the_library_too(self):
        result = subprocess.run([TOOL, "--version"], stdout=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^relaygate \d+\.\d+\.\d+ \(librelaygate \d+\.\d+\.\d+\)\n$")


class SessionRenewalTest(unittest.TestCase):
    """listen -v says once that the library renewed its session after the
    service host was killed and started again; without -v it says nothing."""

    RENEWED = "relaygate: the session with the service was renewed (1 so far)"

    def test_listen_says_the_renewal_only_when_verbose(self):
        for flags, lines in (([], 0), (["-v"], 1)):
            with self.subTest(flags=flags):
                env = IsolatedDomain(TOOL, service_host=SERVICE_HOST)
                self.addCleanup(env.close)
                topic = "renewal.listen"
                listener = env.listen([topic], "--count", "1", "--timeout", "240", *flags)
                first = env.status()["pid"]
                os.kill(first, signal.SIGKILL)
                self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % first), timeout=60))
                # Nobody else calls: the listener's library starts the next
                # host and subscribes the topic there.
                self.assertTrue(wait_until(lambda: env.subscribers(topic) >= 1, timeout=120),
                                "the listener did not subscribe again")
                self.assertNotEqual(env.status()["pid"], first)
                self.assertEqual(env.run("post", topic, "--text", "after").returncode, 0)
                out, err = listener.communicate(timeout=120)
                self.assertEqual(listener.returncode, 0, err)
                self.assertEqual(out, "%s: after\n" % topic)
                self.assertEqual(err.splitlines().count(self.RENEWED), lines, err)
                self.assertNotIn("renewed", err.replace(self.RENEWED, ""), err)


class FailedStartTest(unittest.TestCase):
    def test_listen_whose_service_host_cannot_start_says_so_in_one_line(self):
        env = IsolatedDomain(TOOL, service_host="/nonexistent/relaygated")
        self.addCleanup(env.close)
        for args in (["listen", "nowhere", "--timeout", "5"], ["reply", "nowhere", "--text", "x"]):
            with self.subTest(args[0]):
                result = env.run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, r"^relaygate: %s failed: cannot subscribe to nowhere: error code 10 "
                                                r"\(cannot start the service host: .+\)\n$" % args[0])


if __name__ == "__main__":
    unittest.main()
