// A small contract of another module of the host process.  It is generated
// with gSOAP's default names, so its serialisers and its `namespaces` carry
// the same symbol names as the dispatcher contract inside librelaygate.

//gsoap ns7 schema namespace: urn:relaygate-test:other
//gsoap ns7 schema elementForm: qualified
//gsoap ns7 service name: Other
//gsoap ns7 service namespace: urn:relaygate-test:other
//gsoap ns7 service style: document
//gsoap ns7 service encoding: literal

class ns7__Greeting
{ public:
    std::string Text 1;
    int Count 1;
    struct soap *soap;
};

int ns7__Greet(ns7__Greeting *in, ns7__Greeting *out);
