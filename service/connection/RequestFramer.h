#ifndef RELAYGATED_REQUEST_FRAMER_H
#define RELAYGATED_REQUEST_FRAMER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

namespace relaygate {
namespace service {

// Finds where one HTTP request ends in the bytes a connection received, and
// what its head says, without keeping the body: the whole request goes to
// the SOAP reader as it came.  HTTP's own rules (Content-Length, chunked
// bodies, header syntax) are Boost.Beast's.
class RequestFramer {
public:
    struct Head {
        std::string method;
        std::string target;
        int version = 11;
        bool keepAlive = true;
        bool chunked = false;
        boost::optional<std::uint64_t> contentLength;
        std::string soapAction;
    };

    // `maxHeadBytes` bounds the head; a body beyond `maxBodyBytes` ends the
    // framing with tooLarge() (the head is still readable).
    RequestFramer(std::size_t maxHeadBytes, std::uint64_t maxBodyBytes);
    ~RequestFramer();

    RequestFramer(const RequestFramer&) = delete;
    RequestFramer& operator=(const RequestFramer&) = delete;

    // Starts on a new request.
    void reset();

    // Reads on from `data`, the request's bytes not yet consumed; returns
    // how many it consumed.  Call again with the rest and what came since
    // while neither complete() nor failed().
    std::size_t feed(std::string_view data);

    bool headComplete() const;
    bool complete() const;
    // The request cannot be framed: malformed, or its head is too long.
    bool failed() const { return m_failed; }
    // The body is (announced or found) larger than allowed.
    bool tooLarge() const { return m_tooLarge; }
    const std::string& failure() const { return m_failure; }

    const Head& head() const;
    // The body of the complete request `request` (its bytes from the
    // head's first), without chunk framing: what the screen reads before
    // the XML reader does.
    std::string_view body(std::string_view request) const;

private:
    class Parser;
    // Made anew in place for every request (Beast's parser cannot be
    // reset), so that a request costs no allocation of its own.
    struct ParserSlot;
    std::unique_ptr<ParserSlot> m_slot;
    Parser* m_parser = nullptr;
    const std::size_t m_maxHeadBytes;
    const std::uint64_t m_maxBodyBytes;
    std::size_t m_consumed = 0;
    std::size_t m_headLength = 0;
    bool m_failed = false;
    bool m_tooLarge = false;
    std::string m_failure;
};

}  // namespace service
}  // namespace relaygate

#endif
