#ifndef RELAYGATED_CODEC_CONTRACT_REQUEST_H
#define RELAYGATED_CODEC_CONTRACT_REQUEST_H

#include <string>

#include "soapH.h"

namespace relaygate {
namespace service {

// A request of one of the frequent operations, read without gSOAP, in the
// contract's own classes so that the operations serve it as they serve
// gSOAP's reading.  The pointers inside point into this object; it is
// reused from request to request, keeping its strings' room.
struct ContractRequest {
    enum class Operation { None, SendMessage, GetMessage, SubscribeTopic, UnsubscribeTopic };

    Operation operation = Operation::None;
    int soapVersion = 1;
    bool keepAlive = true;
    std::string action;   // SOAP 1.2 answers repeat it

    _ns1__SendMessage send;
    _ns1__GetMessage get;
    _ns1__SubscribeTopic subscribe;
    _ns1__UnsubscribeTopic unsubscribe;

    ns3__LocalMessageType message;
    int deliveryMode = 0;
    ns3__guid sessionId;
    _ns3__LocalMessageType_Payload payload;
    std::string payloadXml;
    ns3__TokenType token;
    ns3__SubscriptionType subscription;

    ContractRequest() = default;
    ContractRequest(const ContractRequest&) = delete;
    ContractRequest& operator=(const ContractRequest&) = delete;
};

}  // namespace service
}  // namespace relaygate

#endif
