/*
 * Answers the requests that a scripted peer receives, from replies queued per operation or else
 * with defaults, and logs each one with its arrival time. The peer calls answer() through the
 * callback given at construction, while tests script replies and read the log from their own
 * threads. m_mutex guards the queues, the log, the settings and the session counter. The queries
 * work on the copy that requests() makes under the lock, so a test can look at the traffic while
 * it goes on.
 */
#include "FakeDispatcher.h"

#include <thread>
#include <utility>

namespace relaygate {
namespace testing {

// m_peer is the last member in the class, so the queues, the mutex and the prefix are constructed
// before the callback can use them.
FakeDispatcher::FakeDispatcher(std::string tokenPrefix)
    : m_tokenPrefix(std::move(tokenPrefix)), m_peer([this](const RecordedRequest& request) { return answer(request); }) {}

FakeDispatcher::~FakeDispatcher()
{
    // The callback captures this object, so the peer is stopped while all members still exist.
    m_peer.stop();
}

void FakeDispatcher::script(const std::string& operation, CannedReply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[operation].push_back(std::move(reply));
}

void FakeDispatcher::setChallengePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_challengePath = path;
}

void FakeDispatcher::setPollHold(std::chrono::milliseconds hold)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pollHold = hold;
}

std::vector<TimedRequest> FakeDispatcher::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<std::string> FakeDispatcher::clientOperations() const
{
    std::vector<std::string> operations;
    for (const TimedRequest& timed : requests()) {
        std::string operation = timed.request.operation();
        // Polls come at the receiver's own pace; with them in the list, a test could not expect an
        // exact sequence.
        if (operation != "GetMessage")
            operations.push_back(operation);
    }
    return operations;
}

std::vector<TimedRequest> FakeDispatcher::requestsOf(const std::string& operation) const
{
    std::vector<TimedRequest> matching;
    for (const TimedRequest& timed : requests())
        if (timed.request.operation() == operation)
            matching.push_back(timed);
    return matching;
}

std::string FakeDispatcher::lastField(const std::string& operation, const std::string& localName) const
{
    const std::vector<TimedRequest> matching = requestsOf(operation);
    return matching.empty() ? std::string("<none>") : matching.back().request.elementText(localName);
}

std::size_t FakeDispatcher::count(const std::string& operation) const
{
    return requestsOf(operation).size();
}

bool FakeDispatcher::waitFor(const std::string& operation, std::size_t n, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the clock, so requests that have already come satisfy even a
    // zero timeout.
    while (count(operation) < n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

CannedReply FakeDispatcher::answer(const RecordedRequest& request)
{
    const std::string operation = request.operation();
    std::chrono::milliseconds hold{0};
    CannedReply reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged before the reply is chosen or held, so waitFor() can return while the client
        // still waits for its answer.
        m_requests.push_back(TimedRequest{request, std::chrono::steady_clock::now()});
        std::deque<CannedReply>& queued = m_scripts[operation];
        if (!queued.empty()) {
            reply = queued.front();
            queued.pop_front();
            // A scripted reply skips both the poll hold and defaultAnswer(); a scripted
            // BeginSession therefore leaves the session counter as it is.
            return reply;
        }
        if (operation == "GetMessage")
            hold = m_pollHold;
        reply = defaultAnswer(operation);
    }
    // Outside the lock: the client's own requests go on meanwhile.
    if (hold.count() > 0)
        std::this_thread::sleep_for(hold);
    return reply;
}

// Called with m_mutex held, since it reads the challenge path and advances the counter; locking
// again here would deadlock.
CannedReply FakeDispatcher::defaultAnswer(const std::string& operation)
{
    if (operation == "GetAuthChallenge")
        return challengeReply(m_challengePath);
    // Incremented first, so with the default prefix the first session gets "token-1".
    if (operation == "BeginSession")
        return tokenReply(tokenOf(++m_sessions));
    if (operation == "EndSession")
        return CannedReply::envelope("");
    if (operation == "GetMessage")
        return emptyPollReply();
    return errorCodeReply(operation, 0);
}

// The operation names the response element: "SendMessage" with 0 gives a SendMessageResponse whose
// ErrorCode is 0.
CannedReply FakeDispatcher::errorCodeReply(const std::string& operation, int code)
{
    return CannedReply::envelope("<ns1:" + operation + "Response><ns1:Response><ns3:ErrorCode>" +
                                 std::to_string(code) + "</ns3:ErrorCode></ns1:Response></ns1:" + operation +
                                 "Response>");
}

CannedReply FakeDispatcher::challengeReply(const std::string& path, int code)
{
    return CannedReply::envelope("<ns1:GetAuthChallengeResponse><ns1:Response><ns3:ErrorCode>" +
                                 std::to_string(code) + "</ns3:ErrorCode></ns1:Response><ns1:ChallengePath>" + path +
                                 "</ns1:ChallengePath></ns1:GetAuthChallengeResponse>");
}

CannedReply FakeDispatcher::tokenReply(const std::string& token)
{
    return CannedReply::envelope("<ns1:BeginSessionResponse><ns1:Response><ns3:Token>" + token +
                                 "</ns3:Token></ns1:Response></ns1:BeginSessionResponse>");
}

// The arguments go into the XML unescaped, so they must not contain markup characters. The message
// id is the same in each reply.
CannedReply FakeDispatcher::messageReply(const std::string& token, const std::string& topic,
                                         const std::string& type)
{
    return CannedReply::envelope(
        "<ns1:GetMessageResponse><ns1:Response>"
        "<ns3:Token>" + token + "</ns3:Token><ns3:Topic>" + topic + "</ns3:Topic><ns3:ReplyTopic></ns3:ReplyTopic>"
        "<ns3:Type>" + type + "</ns3:Type><ns3:Priority>0</ns3:Priority><ns3:DeliveryMode>1</ns3:DeliveryMode>"
        "<ns3:MessageId>0c2f6e9a-1f7e-4f43-9d1e-8f7b7f0e8c11</ns3:MessageId>"
        "</ns1:Response></ns1:GetMessageResponse>");
}

CannedReply FakeDispatcher::emptyPollReply()
{
    return CannedReply::envelope("<ns1:GetMessageResponse></ns1:GetMessageResponse>");
}

}  // namespace testing
}  // namespace relaygate
