#ifndef RELAYGATE_PROTOCOL_CALL_PROCEDURE_H
#define RELAYGATE_PROTOCOL_CALL_PROCEDURE_H

struct soap;

namespace relaygate {

// What one operation contributes to a call: how its request element is
// marked and written, and how its response is reset and read.
class CallOperation {
public:
    virtual ~CallOperation() = default;

    virtual const char* soapAction() const = 0;
    // Reference bookkeeping for the request (gSOAP's serialise pass).
    virtual void markRequest(struct soap* soap) const = 0;
    // Writes the request element; returns the context's status.
    virtual int writeRequest(struct soap* soap) const = 0;
    // False when the caller asked for no reply to be read.
    virtual bool wantsResponse() const = 0;
    virtual void resetResponse(struct soap* soap) = 0;
    // Reads the response element itself (nothing for an operation whose
    // reply is only checked); returns the context's status.
    virtual int readResponseElement(struct soap* soap) = 0;
};

// One synchronous call: writes the request twice (length count, then the
// connection), POSTs it to `endpoint` (null: the default endpoint), reads the
// reply and returns the gSOAP status.
int performCall(struct soap* soap, const char* endpoint, CallOperation& operation);

}  // namespace relaygate

#endif
