#ifndef RELAYGATE_FUZZ_CODEC_DIFFERENTIAL_H
#define RELAYGATE_FUZZ_CODEC_DIFFERENTIAL_H

// relaygated's own codec against gSOAP's generated reading and writing: the
// same request bytes through both, and every difference in outcome or in
// fields described.  Used by the codec_differential fuzzer and, over a
// table of cases, by the codec tests.

#include <memory>
#include <string>
#include <string_view>

namespace relaygate {
namespace fuzz {

class CodecDifferential {
public:
    CodecDifferential();
    ~CodecDifferential();

    CodecDifferential(const CodecDifferential&) = delete;
    CodecDifferential& operator=(const CodecDifferential&) = delete;

    // The token of a live session subscribed to topic "fuzz"; "@TOKEN@" in
    // a request stands for it.
    const std::string& token() const;

    // Checks one complete HTTP request (head and body) and returns what
    // differs, or nothing.  `accepted` tells whether the codec took the
    // request itself rather than leaving it to gSOAP.
    std::string check(std::string_view request, bool* accepted = nullptr);

    // The request with "@TOKEN@" replaced, and its Content-Length with
    // it when it gave the length of the body before.
    std::string withToken(std::string_view request) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace fuzz
}  // namespace relaygate

#endif
