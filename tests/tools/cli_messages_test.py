"""What the relaygate tool takes and says: XML files as editors write them,
and error lines a user can act on.  Each case runs the tool as a user does,
against a relaygated of its own domain where a message must travel."""

import json
import os
import re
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


if __name__ == "__main__":
    unittest.main()
