/*
 * Runs a Beast request parser over a connection's bytes and records how far one request reaches.
 * feed() hands new bytes to the nested parser, whose callbacks fill the head, collect chunk
 * payloads and check the body limit; it then turns the outcome into the failed and too-large flags
 * and the head's length. That state lasts until reset(), which must come before the next request
 * is fed. body() relies on the head length measured by feed().
 */
#include "RequestFramer.h"

#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
// GCC sees Beast's optional content length as maybe uninitialised when
// built with AddressSanitizer; it is set before it is read.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>

namespace relaygate {
namespace service {

namespace http = boost::beast::http;

class RequestFramer::Parser : public http::basic_parser<true> {
public:
    explicit Parser(std::uint64_t maxBodyBytes) : m_maxBodyBytes(maxBodyBytes) {}

    Head head;
    bool bodyTooLarge = false;
    std::string unchunked;

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, boost::system::error_code&) override
    {
        head.method.assign(method.data(), method.size());
        head.target.assign(target.data(), target.size());
        head.version = version;
    }

    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& ec) override
    {
        ec = http::error::bad_method;
    }

    void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                       boost::system::error_code&) override
    {
        if (name == http::field::soapaction)
            head.soapAction.assign(value.data(), value.size());
    }

    void on_header_impl(boost::system::error_code& ec) override
    {
        // These are known once the last field is read. They are stored before the limit test, so
        // that head() also describes a request refused for its announced length.
        head.keepAlive = keep_alive();
        head.chunked = chunked();
        head.contentLength = content_length();
        if (head.contentLength && *head.contentLength > m_maxBodyBytes) {
            bodyTooLarge = true;
            ec = http::error::body_limit;
        }
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}

    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override
    {
        return body.size();   // the bytes stay where they are; only their end matters
    }

    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::system::error_code& ec) override
    {
        // The running total is tested before the copy, so unchunked never grows past the limit.
        // With a limit of 10, pieces of 6 and 5 bytes give 11: the second is refused and 6 bytes
        // stay.
        m_chunked += body.size();
        if (m_chunked > m_maxBodyBytes) {
            bodyTooLarge = true;
            ec = http::error::body_limit;
            return 0;
        }
        unchunked.append(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(boost::system::error_code&) override {}

    const std::uint64_t m_maxBodyBytes;
    std::uint64_t m_chunked = 0;
};

#pragma GCC diagnostic pop

struct RequestFramer::ParserSlot {
    std::optional<Parser> parser;
};

RequestFramer::RequestFramer(std::size_t maxHeadBytes, std::uint64_t maxBodyBytes)
    : m_slot(std::make_unique<ParserSlot>()), m_maxHeadBytes(maxHeadBytes), m_maxBodyBytes(maxBodyBytes)
{
    reset();
}

RequestFramer::~RequestFramer() = default;

void RequestFramer::reset()
{
    // emplace destroys the previous parser, so references from head() and a chunked body() view
    // end here.
    m_parser = &m_slot->parser.emplace(m_maxBodyBytes);
    m_parser->header_limit(static_cast<std::uint32_t>(m_maxHeadBytes));
    // The body limit is the service's own, checked above, so that a body
    // that is too large is told apart from a malformed request.  (Beast's
    // "no limit" compares wrongly with a length, so it gets the largest.)
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_parser->eager(true);
    m_consumed = 0;
    m_headLength = 0;
    m_failed = false;
    m_tooLarge = false;
    m_failure.clear();
}

std::size_t RequestFramer::feed(std::string_view data)
{
    // Bytes after a finished request stay unconsumed; they may begin the next one, read after
    // reset().
    if (m_failed || m_tooLarge || m_parser->is_done())
        return 0;
    boost::system::error_code ec;
    const bool headWasComplete = m_parser->is_header_done();
    std::size_t used = m_parser->put(boost::asio::const_buffer(data.data(), data.size()), ec);
    if (!headWasComplete && m_parser->is_header_done()) {
        // The head ends with the first empty line.
        std::size_t end = data.find("\r\n\r\n");
        // m_consumed still counts just the bytes before data, which makes this an offset from the
        // request's start. If a first call uses 150 bytes and the empty line is found at 96, the
        // head is 100 bytes long and 50 belong to the body.
        m_headLength = m_consumed + (end == std::string_view::npos ? used : end + 4);
    }
    m_consumed += used;
    if (ec == http::error::need_more)
        return used;
    // Tested before ec, because the callbacks set an error here too and the request would
    // otherwise count as malformed.
    if (m_parser->bodyTooLarge) {
        m_tooLarge = true;
        return used;
    }
    if (ec) {
        m_failed = true;
        m_failure = ec.message();
    }
    return used;
}

bool RequestFramer::headComplete() const
{
    return m_parser->is_header_done();
}

bool RequestFramer::complete() const
{
    return !m_failed && !m_tooLarge && m_parser->is_done();
}

// The request must stop at its own end, since everything after the head is returned; substr throws
// if it is shorter than the head. For a chunked body the view points into the parser instead.
std::string_view RequestFramer::body(std::string_view request) const
{
    if (m_parser->head.chunked)
        return m_parser->unchunked;
    return request.substr(m_headLength);
}

const RequestFramer::Head& RequestFramer::head() const
{
    return m_parser->head;
}

}  // namespace service
}  // namespace relaygate
