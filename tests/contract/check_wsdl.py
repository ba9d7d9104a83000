#!/usr/bin/python3
"""Loads the generated WSDL of the dispatcher contract with zeep, an
independent SOAP stack, and checks the service, binding, operations and
message elements a client of another make would see.

Usage: check_wsdl.py <Relaygate.wsdl> <service namespace URI> <types namespace URI> <read_request>
"""

import subprocess
import sys
import unittest

from lxml import etree

import zeep
from zeep.wsdl.bindings.soap import Soap11Binding

WSDL, SERVICE_NS, TYPES_NS, READ_REQUEST = sys.argv[1:5] if len(sys.argv) >= 5 else (None,) * 4

# Operation -> SOAP action of the contract.
ACTIONS = {
    "GetAuthChallenge": "urn:#GetAuthChallenge",
    "BeginSession": "urn:#BeginSession",
    "EndSession": "{svc}/EndSession",
    "SendMessage": "{svc}/SendMessage",
    "GetMessage": "{svc}/GetMessage",
    "SubscribeTopic": "{svc}/SubscribeTopic",
    "UnsubscribeTopic": "urn:#UnsubscribeTopic",
}

# Element -> its children (local name, minOccurs), in order.
CHILDREN = {
    "GetAuthChallenge": [("Request", 1)],
    "GetAuthChallengeResponse": [("Response", 1), ("ChallengePath", 1)],
    "BeginSession": [("Request", 1), ("AuthResponse", 0)],
    "BeginSessionResponse": [("Response", 1)],
    "EndSession": [("Request", 1)],
    "EndSessionResponse": [("Response", 1)],
    "SendMessage": [("Request", 1)],
    "SendMessageResponse": [("Response", 1)],
    "GetMessage": [("Request", 1)],
    "GetMessageResponse": [("Response", 0)],
    "SubscribeTopic": [("Request", 1)],
    "SubscribeTopicResponse": [("Response", 1)],
    "UnsubscribeTopic": [("Request", 1)],
    "UnsubscribeTopicResponse": [("Response", 1)],
}

WIRE_MESSAGE = [("Token", 1), ("Topic", 1), ("ReplyTopic", 1), ("Type", 1), ("Priority", 1),
                ("DeliveryMode", 0), ("SessionId", 0), ("MessageId", 1), ("Payload", 0)]


def qname(namespace, local):
    return "{%s}%s" % (namespace, local)


def children(element):
    return [(child.name, child.min_occurs) for child in element.type.elements_nested[0][1]]


class DispatcherWsdl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client = zeep.Client(WSDL)
        cls.service = cls.client.wsdl.services["Relaygate"]
        cls.port = next(iter(cls.service.ports.values()))
        cls.binding = cls.port.binding

    def test_one_soap11_port_on_the_default_endpoint(self):
        self.assertEqual(len(self.service.ports), 1)
        self.assertIsInstance(self.binding, Soap11Binding)
        self.assertEqual(self.port.binding_options["address"], "http://127.0.0.1:16996/Relaygate")

    def test_the_seven_operations_with_their_actions(self):
        self.assertEqual(set(self.binding._operations), set(ACTIONS))
        for name, action in ACTIONS.items():
            with self.subTest(operation=name):
                operation = self.binding.get(name)
                self.assertEqual(operation.soapaction, action.format(svc=SERVICE_NS))
                self.assertEqual(operation.style, "document")

    def test_operations_carry_their_request_and_response_elements_literally(self):
        for name in ACTIONS:
            with self.subTest(operation=name):
                operation = self.binding.get(name)
                self.assertEqual(operation.input.body.qname, qname(SERVICE_NS, name))
                self.assertEqual(operation.output.body.qname, qname(SERVICE_NS, name + "Response"))

    def test_elements_have_their_children_in_order_with_their_occurrence(self):
        for element, expected in CHILDREN.items():
            with self.subTest(element=element):
                found = self.client.get_element(qname(SERVICE_NS, element))
                self.assertEqual(children(found), expected)

    def test_wire_message_type(self):
        message = self.client.get_type(qname(TYPES_NS, "LocalMessageType"))
        self.assertEqual([(e.name, e.min_occurs) for e in message.elements_nested[0][1]], WIRE_MESSAGE)
        for name, _ in WIRE_MESSAGE:
            element = message.elements_nested[0][1][[n for n, _ in WIRE_MESSAGE].index(name)]
            self.assertEqual(element.qname.namespace, TYPES_NS, name)

    def test_error_code_spellings_differ_between_the_two_types(self):
        error_code = self.client.get_type(qname(TYPES_NS, "DispatcherErrorCodeType"))
        response = self.client.get_type(qname(TYPES_NS, "LocalMessageResponseType"))
        self.assertEqual([e.name for e in error_code.elements_nested[0][1]], ["ErrorCode"])
        self.assertEqual([e.name for e in response.elements_nested[0][1]], ["Token", "Errorcode"])

    def test_a_request_serialised_by_zeep_uses_the_contract_namespaces(self):
        envelope = self.client.create_message(self.client.service, "SubscribeTopic",
                                              Request={"Token": "t-1", "Topic": "weather"})
        body = envelope.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")
        request = body[0]
        self.assertEqual(request.tag, qname(SERVICE_NS, "SubscribeTopic"))
        self.assertEqual(request[0].tag, qname(SERVICE_NS, "Request"))
        self.assertEqual([(c.tag, c.text) for c in request[0]],
                         [(qname(TYPES_NS, "Token"), "t-1"), (qname(TYPES_NS, "Topic"), "weather")])

    def test_the_contract_reader_accepts_a_request_serialised_by_zeep(self):
        envelope = self.client.create_message(self.client.service, "SubscribeTopic",
                                              Request={"Token": "t-2", "Topic": "gr\u00fc\u00dfe & more"})
        result = subprocess.run([READ_REQUEST], input=etree.tostring(envelope, xml_declaration=True, encoding="UTF-8"),
                                stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.decode("utf-8").splitlines(), ["t-2", "gr\u00fc\u00dfe & more"])


if __name__ == "__main__":
    if WSDL is None:
        print(__doc__)
        sys.exit(2)
    unittest.main(argv=sys.argv[:1], verbosity=2)
