/*
 * Brings the connection to the service up and takes it down again. connect() runs the whole path:
 * host check, port, endpoint, the two contexts and their time limits, the hand-over of those
 * contexts to the client and the receiver, and last authenticate(), which stores the token in the
 * shared m_context. Once m_sessionActive is set, a later connect() stops after the host check.
 * disconnect() clears that flag and drops the contexts, so that the next connect() walks the full
 * path again.
 */
#include "client/RelaygateBootstrap.h"

#include <sstream>

#include <boost/bind/bind.hpp>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/OmbrixStarter.h>

#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "client/CallFailure.h"
#include "client/ChallengeFile.h"
#include "client/ClientSettings.h"
#include "client/ExitHook.h"
#include "client/LastError.h"
#include "client/ProcessState.h"
#include "client/RelaygateClientImpl.h"
#include "client/SessionRecovery.h"
#include "protocol/DispatcherCalls.h"
#include "protocol/SoapContext.h"
#include "protocol/StaleConnection.h"
#include "receiver/RelaygateReceiver.h"

namespace {

const unsigned int kStartSeconds = 60;
const int kFailure = MessageDispatcher::LibraryFailure;
const unsigned int kMaxPort = 65535;

}  // namespace

_RelaygateBootstrap::_RelaygateBootstrap()
    : m_clientSoap(nullptr), m_receiverSoap(nullptr), m_sessionActive(false), m_context(new RelaygateContext)
{
    // The domain identifier is taken as it stands at construction; ensureServiceHost() reads it
    // anew at each check.
    DefaultConfigurationManager::createDefaultInstance(Relaygate::getDomainId());
}

_RelaygateBootstrap::~_RelaygateBootstrap()
{
    relaygate::freeDispatcherContext(m_clientSoap);
    relaygate::freeDispatcherContext(m_receiverSoap);
}

bool _RelaygateBootstrap::readListeningPort(unsigned int& port)
{
    std::string ignored;
    return readListeningPort(port, ignored);
}

bool _RelaygateBootstrap::readListeningPort(unsigned int& port, std::string& reason)
{
    std::string text;
    unsigned int value = 0;
    bool missing = false;
    if (!relaygate::readConfigValue(relaygate::kListeningPortKey, text, reason, missing)) {
        // On entry to this line `reason` holds the cause from the read, which becomes the tail of
        // the longer text.
        reason = "cannot read " + std::string(relaygate::kListeningPortKey) + ": " + reason;
        return false;
    }
    // A number above 65535 would be cut to some other port by the socket
    // layer; it is as unreadable as a word.
    if (!relaygate::parseUnsigned(text, value) || value == 0 || value > kMaxPort) {
        reason = std::string(relaygate::kListeningPortKey) + " is \"" + text + "\", not a port from 1 to 65535";
        return false;
    }
    // Written only on success, so a caller's preset value survives a failure.
    port = value;
    return true;
}

// The result of the port read is ignored here: on failure the 0 stays and the address names port
// 0. connect() checks the port first and so never stores such an address.
std::string _RelaygateBootstrap::buildEndpoint()
{
    unsigned int port = 0;
    readListeningPort(port);
    std::ostringstream endpoint;
    endpoint << "http://127.0.0.1" << ":" << port << "/Relaygate";
    return endpoint.str();
}

bool _RelaygateBootstrap::ensureServiceHost()
{
    OmbrixStarter starter(Relaygate::getDomainId());
    bool up = true;
    if (!starter.pluginsLoaded()) {
        up = starter.start(kStartSeconds);
        if (!up)
            relaygate::setLastError("cannot start the service host: " + starter.lastError());
        // s_serviceHostUp still holds the outcome of the previous check, so this test must come
        // before the store below. Up before, down now and started again means that the host
        // restarted under the open session, whose token has to be replaced. On a first start the
        // flag is still false and no recovery runs. The recovery's own result does not change what
        // is returned.
        if (up && relaygate::s_serviceHostUp.load() && m_sessionActive)
            relaygate::recoverSession();
    }
    relaygate::s_serviceHostUp.store(up);
    return up;
}

bool _RelaygateBootstrap::createContexts(bool& created)
{
    created = false;
    // Contexts left from a set-up whose authentication failed are kept: the
    // receiver thread may be inside a call on its context.
    if (m_clientSoap != nullptr && m_receiverSoap != nullptr)
        return true;
    if (m_clientSoap == nullptr)
        m_clientSoap = relaygate::newDispatcherContext();
    if (m_clientSoap == nullptr)
        return false;
    if (m_receiverSoap == nullptr)
        m_receiverSoap = relaygate::newDispatcherContext();
    if (m_receiverSoap == nullptr) {
        // Both contexts exist or neither does: a lone client context is given back, and the next
        // attempt starts from nothing.
        relaygate::freeDispatcherContext(m_clientSoap);
        m_clientSoap = nullptr;
        return false;
    }
    created = true;
    return true;
}

void _RelaygateBootstrap::applySettings(bool receiverContextIsNew)
{
    // Settings are read at every full set-up, so a kept client context also picks up changed
    // limits.
    relaygate::ClientSettings settings = relaygate::readClientSettings();
    relaygate::setCallLimits(m_clientSoap, settings.connectTimeoutSeconds, settings.callTimeoutSeconds);
    // A kept receiver context may be in a call on the receiver thread right
    // now; it keeps the limits it was made with.
    if (!receiverContextIsNew)
        return;
    // Only GetMessage goes on the receiver context, and the poll limit bounds
    // the whole of it.
    relaygate::setCallLimits(m_receiverSoap, settings.connectTimeoutSeconds, settings.pollTimeoutSeconds);
}

int _RelaygateBootstrap::connect()
{
    // Checked even when a session is open, so that a host that went down is started again before
    // the caller's next call.
    if (!ensureServiceHost())
        return kFailure;
    if (m_sessionActive)
        return 0;

    // Port 0 would fail every call at the transport level; say what is
    // wrong with the store instead.
    unsigned int port = 0;
    std::string reason;
    if (!readListeningPort(port, reason)) {
        relaygate::setLastError(reason);
        return kFailure;
    }
    // Must precede authenticate(), which takes its address from m_context.
    m_context->setEndpoint(buildEndpoint());
    bool created = false;
    if (!createContexts(created)) {
        relaygate::setLastError("cannot create a gSOAP context: out of memory");
        return kFailure;
    }
    applySettings(created);

    RelaygateClientImpl* client = dynamic_cast<RelaygateClientImpl*>(MessageDispatcher::getInstance());
    if (client == nullptr) {
        relaygate::setLastError("the dispatcher is not the library's own");
        return kFailure;
    }
    _RelaygateReceiver* receiver = Singleton<_RelaygateReceiver>::instance();
    // Both users get their contexts before the session opens. The recovery hook only tries the
    // client lock and returns false when it is taken, so the receiver thread never blocks there on
    // a thread that waits for it.
    receiver->setSoap(m_receiverSoap);
    receiver->setRecoveryHook(boost::bind(&RelaygateClientImpl::tryRecoverSession, client));
    client->setSoap(m_clientSoap);

    int status = authenticate();
    if (m_sessionActive)
        relaygate::armExitHook();

    // Client and receiver share this one object, so a token or endpoint that is replaced later
    // reaches both without another hand-over.
    receiver->setContext(m_context);
    client->setContext(m_context);
    return status;
}

int _RelaygateBootstrap::authenticate()
{
    if (m_clientSoap == nullptr)
        return SOAP_NULL;

    ns3__AuthChallengeType challenge;
    challenge.Protocol = 0;
    _ns1__GetAuthChallenge challengeRequest;
    challengeRequest.Request = &challenge;
    _ns1__GetAuthChallengeResponse challengeResponse;
    std::string endpoint = m_context->getEndpoint();
    int status = relaygate::callRetryingStaleConnection(m_clientSoap, [&] {
        return soap_call___ns1__GetAuthChallenge(m_clientSoap, endpoint.c_str(), &challengeRequest, &challengeResponse);
    });

    // These objects live outside the block below because beginRequest keeps plain pointers to them
    // until BeginSession has returned.
    ns3__TokenType emptyToken;
    ns3__AuthResponseType answer;
    _ns1__BeginSession beginRequest;
    // Without a usable challenge, beginRequest stays as constructed and BeginSession still goes
    // out; its status replaces the challenge's and is the one returned.
    if (status == SOAP_OK && challengeResponse.Response != nullptr && !challengeResponse.ChallengePath.empty()) {
        answer.ResponseMessage =
            relaygate::readChallengeAnswer(challengeResponse.ChallengePath, relaygate::readChallengeDir());
        beginRequest.Request = &emptyToken;
        beginRequest.AuthResponse = &answer;
    }

    _ns1__BeginSessionResponse beginResponse;
    endpoint = m_context->getEndpoint();
    status = relaygate::callRetryingStaleConnection(m_clientSoap, [&] {
        return soap_call___ns1__BeginSession(m_clientSoap, endpoint.c_str(), &beginRequest, &beginResponse);
    });
    if (status == SOAP_OK && beginResponse.Response != nullptr) {
        // The answer is read before the call's memory is released below, and so is the failure
        // text, which is drawn from the same context.
        m_context->setToken(beginResponse.Response->Token);
        m_sessionActive = true;
    } else if (status != SOAP_OK) {
        relaygate::setLastError("cannot open a session: " +
                                relaygate::describeCallFailure(m_clientSoap, status, endpoint));
    }
    // Nothing read here is needed any more; keep the context from growing.
    relaygate::releaseCallMemory(m_clientSoap);
    return status;
}

// Leaves m_sessionActive and the contexts alone, which are for disconnect() to reset, and records
// no error text, so a failure here does not replace an earlier reason.
int _RelaygateBootstrap::endSession()
{
    if (m_clientSoap == nullptr)
        return SOAP_NULL;
    ns3__TokenType token;
    token.Token = m_context->getToken();
    _ns1__EndSession request;
    request.Request = &token;
    EndSessionAck ack;
    std::string endpoint = m_context->getEndpoint();
    // With a null address, a gSOAP stub uses the default one built into it.
    const char* target = endpoint.empty() ? nullptr : endpoint.c_str();
    int status = relaygate::callRetryingStaleConnection(
        m_clientSoap, [&] { return soap_call___ns1__EndSession(m_clientSoap, target, &request, &ack); });
    relaygate::releaseCallMemory(m_clientSoap);
    return status;
}

void _RelaygateBootstrap::disconnect()
{
    // No EndSession is sent from here; a caller that wants the service told calls endSession()
    // first, while the context and token are still in place.
    m_sessionActive = false;
    // The others' copies are cleared too, so that no freed context is left
    // reachable.  The receiver thread has been joined before this runs.
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    if (RelaygateClientImpl* client = dynamic_cast<RelaygateClientImpl*>(dispatcher))
        client->setSoap(nullptr);
    Singleton<_RelaygateReceiver>::instance()->setSoap(nullptr);

    relaygate::freeDispatcherContext(m_clientSoap);
    // A null pointer is what makes createContexts() build a new pair at the next connect().
    m_clientSoap = nullptr;
    relaygate::freeDispatcherContext(m_receiverSoap);
    m_receiverSoap = nullptr;
}
