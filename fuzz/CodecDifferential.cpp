/*
 * Runs one HTTP request through the service's codec and through gSOAP and collects as text the
 * points where they disagree. check() has the codec read the request first; if the codec takes it,
 * GsoapReader reads the same bytes and the two sets of records are compared field by field. For a
 * SendMessage the answer writers are compared next, and last the request is served by two whole
 * engines. Reader, engines, dispatcher and session token live in State and are reused from check
 * to check, so reader and session are put back to a known condition before each use.
 */
#include "CodecDifferential.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <unistd.h>

#include "soapH.h"

#include "Dispatcher.h"
#include "Logger.h"
#include "PayloadCheck.h"
#include "RequestScope.h"
#include "ServiceConfig.h"
#include "SoapEngine.h"
#include "WireMessage.h"
#include "codec/AnswerWriter.h"
#include "codec/EnvelopeReader.h"
#include "codec/SoapModes.h"

// Declared outside relaygate so that it names the global table. The ns1: prefixes matched in
// GsoapReader::read() are resolved through it to namespace URIs, whatever prefix the request uses.
extern SOAP_NMAC struct Namespace namespaces[];

namespace relaygate {
namespace fuzz {

using namespace relaygate::service;
using Operation = ContractRequest::Operation;

namespace {

// 65536 bytes. The config, both engines and the reader's receive limit are built from this one
// value; with different limits a request could be refused on one side for its size alone.
constexpr std::size_t kMaxRequestBytes = 1 << 16;

// Does not own the bytes: the request text must outlive the read. `position` never passes the
// size, which keeps the subtraction in receiveInput() from wrapping.
struct Input {
    std::string_view bytes;
    std::size_t position = 0;
};

// Takes the place of gSOAP's socket read. Once the input is used up it returns 0, which gSOAP
// takes as the end of the connection: 10 bytes read through a 4 byte buffer come as 4, 4, 2 and
// then 0.
std::size_t receiveInput(struct soap* soap, char* buffer, std::size_t length)
{
    Input& input = *static_cast<Input*>(soap->user);
    const std::size_t count = std::min(length, input.bytes.size() - input.position);
    std::memcpy(buffer, input.bytes.data() + input.position, count);
    input.position += count;
    return count;
}

int keepSocket(struct soap*, SOAP_SOCKET)
{
    return SOAP_OK;
}

int keepSocketOpen(struct soap*, SOAP_SOCKET, int)
{
    return SOAP_OK;
}

// gSOAP's reading of a request as its generated dispatch does it, up to the
// call of the operation.
class GsoapReader {
public:
    GsoapReader()
    {
        m_soap = soap_new2(kServiceInputMode, kServiceOutputMode);
        if (m_soap == nullptr)
            std::abort();
        soap_set_namespaces(m_soap, namespaces);
        m_soap->frecv = &receiveInput;
        m_soap->fclosesocket = &keepSocket;
        m_soap->fshutdownsocket = &keepSocketOpen;
        m_soap->socket = SOAP_INVALID_SOCKET;
        m_soap->recvfd = -1;
        m_soap->sendfd = -1;
        m_soap->recv_maxlength = static_cast<ULONG64>(kMaxRequestBytes + kServiceHeadAllowance);
        m_soap->maxlevel = kServiceMaxNesting;
    }
    ~GsoapReader()
    {
        release();
        soap_free(m_soap);
    }

    struct soap* soap() { return m_soap; }

    // The status of reading `request`; the records read stay valid until
    // release().
    int read(std::string_view request)
    {
        m_input = Input{request, 0};
        m_soap->user = &m_input;
        // The context is reused, so bytes buffered from the last request are dropped here, and the
        // modes, the error and keep-alive are set again. Otherwise this request would be parsed
        // behind the remains of the one before.
        m_soap->buflen = m_soap->bufidx = 0;
        m_soap->keep_alive = 1;
        m_soap->imode = kServiceInputMode;
        m_soap->omode = kServiceOutputMode;
        m_soap->error = SOAP_OK;
        operation = Operation::None;
        if (soap_begin_serve(m_soap) != SOAP_OK)
            return m_soap->error;
        (void)soap_peek_element(m_soap);
        // soap_match_tag returns 0 on a match, hence the negation. Each branch resets its record
        // to defaults before reading, so elements absent from this request do not show values of
        // an earlier one.
        if (!soap_match_tag(m_soap, m_soap->tag, "ns1:SendMessage")) {
            operation = Operation::SendMessage;
            soap_default___ns1__SendMessage(m_soap, &send);
            if (!soap_get___ns1__SendMessage(m_soap, &send, "-ns1:SendMessage", nullptr))
                return m_soap->error;
        } else if (!soap_match_tag(m_soap, m_soap->tag, "ns1:GetMessage")) {
            operation = Operation::GetMessage;
            soap_default___ns1__GetMessage(m_soap, &get);
            if (!soap_get___ns1__GetMessage(m_soap, &get, "-ns1:GetMessage", nullptr))
                return m_soap->error;
        } else if (!soap_match_tag(m_soap, m_soap->tag, "ns1:SubscribeTopic")) {
            operation = Operation::SubscribeTopic;
            soap_default___ns1__SubscribeTopic(m_soap, &subscribe);
            if (!soap_get___ns1__SubscribeTopic(m_soap, &subscribe, "-ns1:SubscribeTopic", nullptr))
                return m_soap->error;
        } else if (!soap_match_tag(m_soap, m_soap->tag, "ns1:UnsubscribeTopic")) {
            operation = Operation::UnsubscribeTopic;
            soap_default___ns1__UnsubscribeTopic(m_soap, &unsubscribe);
            if (!soap_get___ns1__UnsubscribeTopic(m_soap, &unsubscribe, "-ns1:UnsubscribeTopic", nullptr))
                return m_soap->error;
        } else {
            return SOAP_NO_METHOD;
        }
        // The closing tags and the end of the message have to be read too: a request broken after
        // its operation element would otherwise count as accepted. The first failing step ends the
        // chain.
        if (soap_body_end_in(m_soap) || soap_envelope_end_in(m_soap) || soap_end_recv(m_soap))
            return m_soap->error;
        return SOAP_OK;
    }

    void release()
    {
        // C++ objects are destroyed first, then the rest of the managed memory is freed. Pointers
        // in the four records dangle after this.
        soap_destroy(m_soap);
        soap_end(m_soap);
        m_soap->user = nullptr;
    }

    Operation operation = Operation::None;
    // A read fills only the record that `operation` names. The others are uninitialised or keep
    // pointers from an earlier, released read.
    struct __ns1__SendMessage send;
    struct __ns1__GetMessage get;
    struct __ns1__SubscribeTopic subscribe;
    struct __ns1__UnsubscribeTopic unsubscribe;

private:
    struct soap* m_soap;
    Input m_input;
};

const char* name(Operation operation)
{
    switch (operation) {
    case Operation::SendMessage: return "SendMessage";
    case Operation::GetMessage: return "GetMessage";
    case Operation::SubscribeTopic: return "SubscribeTopic";
    case Operation::UnsubscribeTopic: return "UnsubscribeTopic";
    case Operation::None: break;
    }
    return "none";
}

class Differences {
public:
    // Both values share one T, so callers convert first where the two sides' types differ. Equal
    // values add nothing, so an empty text() means no difference. A bool prints as 1 or 0.
    template <class T>
    void field(const char* what, const T& codec, const T& gsoap)
    {
        if (!(codec == gsoap))
            m_text << what << " differs: codec [" << codec << "], gSOAP [" << gsoap << "]\n";
    }
    void note(const std::string& text) { m_text << text << "\n"; }
    std::string text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
};

template <class T>
std::string shown(const T* pointer)
{
    if (pointer == nullptr)
        return "(none)";
    std::ostringstream text;
    text << *pointer;
    return text.str();
}

// Keeps three cases apart: no element, an element without markup, and markup in brackets. Empty
// markup gives "[]", which differs from "(null markup)".
std::string shownPayload(const _ns3__LocalMessageType_Payload* payload)
{
    if (payload == nullptr)
        return "(no element)";
    if (payload->__any == nullptr)
        return "(null markup)";
    return std::string("[") + payload->__any + "]";
}

void compareMessages(Differences& d, const ns3__LocalMessageType* codec, const ns3__LocalMessageType* gsoap)
{
    // Two absent messages are equal and add nothing. If only the codec has one, the line reads
    // "message present differs: codec [1], gSOAP [0]" and the fields are skipped.
    if (codec == nullptr || gsoap == nullptr) {
        d.field("message present", codec != nullptr, gsoap != nullptr);
        return;
    }
    d.field("Token", codec->Token, gsoap->Token);
    d.field("Topic", codec->Topic, gsoap->Topic);
    d.field("ReplyTopic", codec->ReplyTopic, gsoap->ReplyTopic);
    d.field("Type", codec->Type, gsoap->Type);
    d.field("Priority", codec->Priority, gsoap->Priority);
    d.field("DeliveryMode", shown(codec->DeliveryMode), shown(gsoap->DeliveryMode));
    d.field("SessionId", shown(codec->SessionId), shown(gsoap->SessionId));
    d.field("MessageId", codec->MessageId, gsoap->MessageId);
    d.field("Payload", shownPayload(codec->Payload), shownPayload(gsoap->Payload));
}

void compareSubscriptions(Differences& d, const ns3__SubscriptionType* codec, const ns3__SubscriptionType* gsoap)
{
    if (codec == nullptr || gsoap == nullptr) {
        d.field("subscription present", codec != nullptr, gsoap != nullptr);
        return;
    }
    d.field("Token", codec->Token, gsoap->Token);
    d.field("Topic", codec->Topic, gsoap->Topic);
}

}  // namespace

struct CodecDifferential::State {
    Logger logger;
    ServiceConfig config;
    std::string folder;
    std::unique_ptr<Dispatcher> dispatcher;
    SoapEngine fast{kMaxRequestBytes, SoapEngine::Codec::Fast};
    SoapEngine gsoap{kMaxRequestBytes, SoapEngine::Codec::GsoapOnly};
    GsoapReader reader;
    ContractRequest request;
    std::string token;
    unsigned long sent = 0;

    State()
    {
        logger.discard();
        // These settings have to be in place before the dispatcher is built from the config below.
        config.maxRequestBytes = kMaxRequestBytes;
        config.pollHoldSeconds = 0;
        config.sendHoldMillis = 0;
        config.queueLimit = 16;
        char pattern[] = "/tmp/relaygate-codec-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        folder = pattern;
        initPayloadCheck();
        dispatcher = std::make_unique<Dispatcher>("codec", config, logger, folder + "/challenges");
        std::string error;
        if (!dispatcher->prepare(error))
            std::abort();
        token = dispatcher->sessions().begin();
    }

    ~State()
    {
        // rmdir removes only an empty directory, so the dispatcher, which was given a path inside
        // the folder, goes first.
        dispatcher.reset();
        ::rmdir(folder.c_str());
    }

    // Before each engine serves: the session subscribed to "fuzz" with one
    // known message waiting, whatever the request before did.
    void resetSession()
    {
        SessionRegistry& sessions = dispatcher->sessions();
        // A failed subscribe is taken to mean that the token no longer serves, and a new session
        // takes its place. Text that withToken() returned before that still carries the old token.
        if (sessions.subscribe(token, "fuzz") != SessionRegistry::Result::Ok) {
            token = sessions.begin();
            sessions.subscribe(token, "fuzz");
        }
        RoutedMessagePtr drained;
        Wakes wakes;
        // Takes out what earlier requests left waiting, one message a poll, until a poll brings
        // none; the loop needs no body.
        while (sessions.poll(token, nullptr, drained, wakes) == SessionRegistry::PollResult::Message) {
        }
        // The message comes from a session of its own, ended again below so that senders do not
        // pile up over many checks. Its values are fixed, so either engine finds the same message
        // waiting.
        const std::string sender = sessions.begin();
        RoutedMessage message;
        message.topic = "fuzz";
        message.replyTopic = "fuzz.reply";
        message.type = "reading";
        message.priority = 3;
        message.hasDeliveryMode = true;
        message.deliveryMode = 2;
        message.messageId = "waiting";
        message.hasPayload = true;
        message.hasPayloadXml = true;
        message.payloadXml = "<p:Reading xmlns:p=\"urn:p\">7 &amp; 8</p:Reading>";
        sessions.send(sender, message, true, nullptr, wakes, nullptr);
        sessions.end(sender, wakes);
    }

    SoapEngine::Outcome serve(SoapEngine& engine, std::string_view bytes, std::string& answer)
    {
        resetSession();
        RequestScope scope(*dispatcher, 1);
        SoapEngine::Outcome outcome = engine.serve(bytes, scope, answer);
        // Parking becomes part of the reason, so check() reports a request that one engine parks
        // and the other answers.
        if (scope.parked)
            outcome.reason += " (parked)";
        return outcome;
    }
};

CodecDifferential::CodecDifferential() : m_state(std::make_unique<State>()) {}

CodecDifferential::~CodecDifferential() = default;

const std::string& CodecDifferential::token() const
{
    return m_state->token;
}

std::string CodecDifferential::withToken(std::string_view request) const
{
    std::string text(request);
    static const std::string placeholder = "@TOKEN@";
    const std::size_t headEnd = text.find("\r\n\r\n");
    // The 4 is the length of "\r\n\r\n". A text of 150 bytes with headEnd 46 has a body of 100.
    const std::size_t bodyBefore = headEnd == std::string::npos ? 0 : text.size() - headEnd - 4;
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
        text.replace(at, placeholder.size(), m_state->token);
    // A length that was right for the placeholder is kept right.
    static const std::string lengthField = "\r\nContent-Length: ";
    const std::size_t field = text.find(lengthField);
    if (headEnd != std::string::npos && field != std::string::npos && field < headEnd) {
        const std::size_t value = field + lengthField.size();
        const std::size_t valueEnd = text.find("\r\n", value);
        // Looked up again because replacements in the head move the start of the body.
        const std::size_t newHeadEnd = text.find("\r\n\r\n");
        // A wrong length is part of the input and stays wrong. If the 100 byte body held one 8
        // byte placeholder and the token has 32 characters, a stated 100 becomes 124, while a
        // stated 99 is kept.
        if (text.compare(value, valueEnd - value, std::to_string(bodyBefore)) == 0 && newHeadEnd != std::string::npos)
            text.replace(value, valueEnd - value, std::to_string(text.size() - newHeadEnd - 4));
    }
    return text;
}

std::string CodecDifferential::check(std::string_view request, bool* accepted)
{
    State& s = *m_state;
    const bool taken = readContractRequest(request, s.request);
    if (accepted != nullptr)
        *accepted = taken;
    if (!taken)
        return std::string();   // gSOAP serves it on both paths

    Differences d;
    ContractRequest& codec = s.request;
    GsoapReader& reader = s.reader;
    const int status = reader.read(request);
    if (status != SOAP_OK) {
        d.note(std::string("the codec took a ") + name(codec.operation) + " that gSOAP refuses with status " +
               std::to_string(status));
        reader.release();
        return d.text();
    }
    // Wrapped in std::string, since comparing the char pointers would compare addresses.
    d.field("operation", std::string(name(codec.operation)), std::string(name(reader.operation)));
    d.field("SOAP version", codec.soapVersion, static_cast<int>(reader.soap()->version));
    // gSOAP keeps this as an int, so any non-zero value is folded to true first.
    d.field("keep-alive", codec.keepAlive, reader.soap()->keep_alive != 0);
    if (codec.operation == reader.operation) {
        switch (codec.operation) {
        case Operation::SendMessage:
            if (reader.send.ns1__SendMessage == nullptr)
                d.note("gSOAP read no SendMessage element");
            else
                compareMessages(d, codec.send.Request, reader.send.ns1__SendMessage->Request);
            break;
        case Operation::GetMessage:
            if (reader.get.ns1__GetMessage == nullptr || reader.get.ns1__GetMessage->Request == nullptr)
                d.note("gSOAP read no token");
            else
                d.field("Token", codec.get.Request->Token, reader.get.ns1__GetMessage->Request->Token);
            break;
        case Operation::SubscribeTopic:
            if (reader.subscribe.ns1__SubscribeTopic == nullptr)
                d.note("gSOAP read no SubscribeTopic element");
            else
                compareSubscriptions(d, codec.subscribe.Request, reader.subscribe.ns1__SubscribeTopic->Request);
            break;
        case Operation::UnsubscribeTopic:
            if (reader.unsubscribe.ns1__UnsubscribeTopic == nullptr)
                d.note("gSOAP read no UnsubscribeTopic element");
            else
                compareSubscriptions(d, codec.unsubscribe.Request,
                                     reader.unsubscribe.ns1__UnsubscribeTopic->Request);
            break;
        case Operation::None:
            break;
        }
    }
    // The last use of the reader's records is above. What follows works on the codec's own
    // request, which release() does not touch.
    reader.release();

    // The writers: a message as the fields read make it, and a code, in
    // every form of answer.
    if (codec.operation == Operation::SendMessage) {
        auto message = std::make_shared<const RoutedMessage>(routedFrom(*codec.send.Request));
        for (int version = 1; version <= 2; ++version) {
            for (bool keepAlive : {true, false}) {
                const std::string fastAnswer = s.fast.answerPoll(message, version, keepAlive);
                const std::string gsoapAnswer = s.gsoap.answerPoll(message, version, keepAlive);
                if (fastAnswer != gsoapAnswer)
                    d.note("message answer (SOAP 1." + std::to_string(version == 2 ? 2 : 1) + ", keep-alive " +
                           std::to_string(keepAlive) + ") differs:\n codec [" + fastAnswer + "]\n gSOAP [" +
                           gsoapAnswer + "]");
            }
        }
        static const char* const operations[] = {"SendMessage", "SubscribeTopic", "UnsubscribeTopic"};
        for (const char* operation : operations) {
            for (bool keepAlive : {true, false}) {
                std::string fastAnswer;
                std::string gsoapAnswer;
                // The Priority read from the request serves as the code, so the number written
                // varies with the input. One side is given the name of the response element, such
                // as SendMessageResponse, the other the quoted action "urn:#SendMessage". Three
                // operations and two keep-alive settings give six pairs.
                writeCodeAnswer(fastAnswer, (std::string(operation) + "Response").c_str(), codec.message.Priority, 1,
                                keepAlive);
                s.gsoap.answerTooLarge(std::string("\"urn:#") + operation + "\"", codec.message.Priority, keepAlive,
                                       gsoapAnswer);
                if (fastAnswer != gsoapAnswer)
                    d.note(std::string("code answer of ") + operation + " differs:\n codec [" + fastAnswer +
                           "]\n gSOAP [" + gsoapAnswer + "]");
            }
        }
    }

    // The whole service: the same request served by both paths from the
    // same state.
    std::string fastAnswer;
    std::string gsoapAnswer;
    // serve() resets the session before each of the two runs, so a message the first one polls or
    // a topic it unsubscribes is there again for the second.
    const SoapEngine::Outcome gsoapOutcome = s.serve(s.gsoap, request, gsoapAnswer);
    const SoapEngine::Outcome fastOutcome = s.serve(s.fast, request, fastAnswer);
    if (s.fast.holdsRequestMemory())
        d.note("the codec's engine still holds memory of a request it has answered");
    d.field("served status", fastOutcome.status, gsoapOutcome.status);
    d.field("served keep-alive", fastOutcome.keepAlive, gsoapOutcome.keepAlive);
    d.field("served reason", fastOutcome.reason, gsoapOutcome.reason);
    if (fastAnswer != gsoapAnswer)
        d.note("served answer differs:\n codec [" + fastAnswer + "]\n gSOAP [" + gsoapAnswer + "]");
    return d.text();
}

}  // namespace fuzz
}  // namespace relaygate
