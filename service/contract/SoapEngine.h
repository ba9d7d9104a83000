#ifndef RELAYGATED_SOAP_ENGINE_H
#define RELAYGATED_SOAP_ENGINE_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "RoutedMessage.h"

struct soap;

namespace relaygate {
namespace service {

struct RequestScope;
struct ContractRequest;

// The service's one gSOAP context.  It reads a complete HTTP request from
// memory and writes the whole HTTP response into memory; sockets are the
// connections' business.  Everything a request allocates is freed before
// serve() returns, so a kept-alive connection costs nothing between
// requests.  Used by one thread at a time.
//
// The frequent operations (SendMessage, GetMessage, SubscribeTopic,
// UnsubscribeTopic) are read and answered by the service's own codec,
// which costs a request its bytes and leaves gSOAP's per-request
// bookkeeping alone; whatever the codec is not sure of, and every other
// operation, goes through gSOAP as before.
class SoapEngine {
public:
    enum class Codec {
        Fast,        // the codec first, gSOAP for what it declines
        GsoapOnly    // gSOAP for everything: the reference the codec is checked against
    };

    explicit SoapEngine(std::size_t maxRequestBytes, Codec codec = Codec::Fast);
    ~SoapEngine();

    SoapEngine(const SoapEngine&) = delete;
    SoapEngine& operator=(const SoapEngine&) = delete;

    struct Outcome {
        bool keepAlive = false;   // the connection may serve another request
        int status = 0;           // gSOAP's status: 0 served, otherwise the fault or error sent
        std::string reason;       // the fault's text, in words
    };

    // Serves one request.  When the operation parked (scope.parked), the
    // response is left empty and nothing is sent yet.
    Outcome serve(std::string_view request, RequestScope& scope, std::string& response);

    // The answer to a request whose body is larger than the service reads:
    // the operation's normal answer with `code` when its answer carries a
    // code, a client fault otherwise.  The action names the operation.
    void answerTooLarge(std::string_view soapAction, int code, bool keepAlive, std::string& response);

    // A client fault for a request refused before it was read; the
    // connection is closed after it.
    void answerFault(const std::string& reason, std::string& response);

    // The answer to a held poll woken later: `message`, or none when it is
    // null.  A message woken for several polls at once is written once:
    // the last answer is kept and handed out again for the same message and
    // the same form of request (SOAP version, keep-alive).
    const std::string& answerPoll(const RoutedMessagePtr& message, int soapVersion, bool keepAlive);

    // Whether gSOAP still holds blocks allocated for the last request (none
    // once a request is answered: they would pile up request by request).
    bool holdsRequestMemory() const;

    struct Io;

private:
    // After a request the codec served: what its operation allocated.
    void releaseOperationMemory();
    struct PollAnswer {
        RoutedMessagePtr message;   // held, so that its address is not reused while cached
        int soapVersion = 0;
        bool keepAlive = false;
        bool valid = false;
        std::string bytes;
    };
    PollAnswer m_lastPollAnswer;

    void beginAnswer(Io& io, int soapVersion, bool keepAlive);
    void endAnswer();
    static std::size_t receive(struct soap* soap, char* buffer, std::size_t length);
    static int send(struct soap* soap, const char* data, std::size_t length);
    void prepare(Io& io);
    bool serveContractRequest(RequestScope& scope, std::string& response, Outcome& outcome);

    Codec m_codec;
    std::unique_ptr<ContractRequest> m_request;   // reused, keeping its strings' room
    struct soap* m_soap;
};

}  // namespace service
}  // namespace relaygate

#endif
