#ifndef RELAYGATE_FUZZ_FUZZED_REPLY_H
#define RELAYGATE_FUZZ_FUZZED_REPLY_H

// A dispatcher context whose every call gets the given bytes as the
// service's reply: its connections are socket pairs, filled with the reply
// and closed for writing before the call reads.  Everything else is the
// library's own transport and call procedure.

#include <cstddef>
#include <functional>
#include <string>

#include "protocol/DispatcherCalls.h"

namespace relaygate {
namespace fuzz {

class FuzzedReply {
public:
    FuzzedReply();
    ~FuzzedReply();

    FuzzedReply(const FuzzedReply&) = delete;
    FuzzedReply& operator=(const FuzzedReply&) = delete;

    struct soap* soap() const { return m_soap; }
    const char* endpoint() const { return "http://127.0.0.1:16996/Relaygate"; }

    // The next call opens a new connection and reads `reply` from it.
    bool prepare(const std::string& reply);

    // After the call: frees its memory and closes the connection.
    void finish();

private:
    struct soap* m_soap;
};

// Calls GetMessage with `bytes` as the service's reply: the call's status,
// what `describe` (when given) says of the context after it, then the
// members of the message read, one text that two readings can be compared by.
std::string getMessageReading(FuzzedReply& reply, const std::string& bytes,
                              const std::function<std::string(struct soap*)>& describe = {});

// A reading of `bytes` with the library's quick path off or on.
using Reading = std::string (*)(FuzzedReply& reply, const std::string& bytes, bool quick);

// Reads `bytes` both ways; when the two readings differ it says both on
// stderr and aborts, for the fuzzer to keep the input.
void requireSameReadings(FuzzedReply& reply, const std::string& bytes, Reading reading);

// Folds what a string holds into a value the optimiser cannot drop, so
// that every byte of it is read.
std::size_t touch(const std::string& text);
std::size_t touch(const char* text);

}  // namespace fuzz
}  // namespace relaygate

#endif
