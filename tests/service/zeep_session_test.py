"""relaygated driven by an independent SOAP stack: zeep reads the WSDL that
soapcpp2 wrote and runs the handshake and a send/get across two sessions.
What zeep sends and reads must work unchanged, which shows that the service
speaks the published contract and not only our own code's dialect.

Usage: zeep_session_test.py <relaygated> <Relaygate.wsdl> <service namespace URI>
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import lxml.etree
import zeep
import zeep.exceptions

RELAYGATED = sys.argv[1] if len(sys.argv) > 1 else None
WSDL = sys.argv[2] if len(sys.argv) > 2 else None
SERVICE_NS = sys.argv[3] if len(sys.argv) > 3 else None


def unwrapped(result, name):
    """zeep hands back the only child of a one-child response by itself."""
    return getattr(result, name) if hasattr(result, name) else result


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ZeepSessionTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="relaygated-zeep-")
        self.config = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "run")
        os.mkdir(self.config, 0o700)
        os.mkdir(self.runtime, 0o700)
        self.port = free_port()
        self.domain = "zeep-test"
        with open(os.path.join(self.config, self.domain + ".ini"), "w") as f:
            f.write("[Relaygate]\nListeningPort=%d\nPollHoldSeconds=1\n" % self.port)
        client = zeep.Client(WSDL)
        self.service = client.create_service("{%s}Relaygate" % SERVICE_NS,
                                             "http://127.0.0.1:%d/Relaygate" % self.port)
        env = dict(os.environ, RELAYGATE_CONFIG_DIR=self.config, RELAYGATE_RUNTIME_DIR=self.runtime)
        self.process = subprocess.Popen([RELAYGATED, "--foreground", "--domain", self.domain], env=env)
        self.addCleanup(self.stop)
        deadline = time.time() + 20
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/status" % self.port, timeout=5) as r:
                    json.load(r)
                break
            except OSError:
                if time.time() > deadline or self.process.poll() is not None:
                    self.fail("relaygated did not start")
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def open_session(self):
        challenge = self.service.GetAuthChallenge(Request={"Protocol": 0})
        self.assertEqual(0, challenge.Response.ErrorCode)
        with open(challenge.ChallengePath) as f:
            answer = f.read().split()[0]
        session = self.service.BeginSession(Request={"Token": ""}, AuthResponse={"ResponseMessage": answer})
        token = unwrapped(session, "Token")
        self.assertTrue(token)
        return token

    def test_handshake_and_a_message_between_two_sessions(self):
        sender = self.open_session()
        receiver = self.open_session()
        self.assertNotEqual(sender, receiver)
        self.assertEqual(0, unwrapped(self.service.SubscribeTopic(Request={"Token": receiver, "Topic": "zeep/topic"}), "ErrorCode"))
        self.assertEqual(0, unwrapped(self.service.SubscribeTopic(Request={"Token": sender, "Topic": "zeep/topic"}), "ErrorCode"))

        payload = lxml.etree.fromstring('<p:note xmlns:p="urn:example:p"><p:text>hello</p:text></p:note>')
        sent = self.service.SendMessage(Request={
            "Token": sender, "Topic": "zeep/topic", "ReplyTopic": "", "Type": "note", "Priority": 3,
            "DeliveryMode": 1, "MessageId": "11111111-2222-3333-4444-555555555555",
            "Payload": {"_value_1": payload}})
        self.assertEqual(0, unwrapped(sent, "ErrorCode"))

        got = self.service.GetMessage(Request={"Token": receiver})
        self.assertIsNotNone(got)
        self.assertEqual("zeep/topic", got.Topic)
        self.assertEqual("note", got.Type)
        self.assertEqual(3, got.Priority)
        self.assertEqual(1, got.DeliveryMode)
        self.assertEqual("11111111-2222-3333-4444-555555555555", got.MessageId)
        self.assertNotEqual(sender, got.Token)
        element = got.Payload._value_1
        self.assertEqual("{urn:example:p}note", element.tag)
        self.assertEqual("hello", element.find("{urn:example:p}text").text)

        # The sender's own session gets nothing: the poll ends empty after the hold.
        self.assertIsNone(self.service.GetMessage(Request={"Token": sender}))

        ended = self.service.EndSession(Request={"Token": receiver})
        self.assertEqual(receiver, unwrapped(ended, "Token"))
        self.assertEqual(0, unwrapped(self.service.UnsubscribeTopic(Request={"Token": receiver, "Topic": "zeep/topic"}),
                                      "ErrorCode"))

    def test_wrong_answer_is_a_client_fault(self):
        self.service.GetAuthChallenge(Request={"Protocol": 0})
        with self.assertRaises(zeep.exceptions.Fault) as caught:
            self.service.BeginSession(Request={"Token": ""}, AuthResponse={"ResponseMessage": "guess"})
        self.assertIn("Client", caught.exception.code)

    def test_terminates_cleanly(self):
        self.open_session()
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.process.wait(10))
        self.assertEqual([], os.listdir(os.path.join(self.runtime, self.domain + ".challenges")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
