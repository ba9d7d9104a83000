#include "StatusFetcher.h"

#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace relaygate {
namespace tool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// One GET on one connection.  Beast's stream applies the deadline to every
// asynchronous step, which a blocking socket could not.
struct Exchange {
    explicit Exchange(asio::io_context& io) : stream(io) {}

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::response_parser<http::string_body> parser;
    StatusAnswer answer;
};

}  // namespace

StatusAnswer fetchStatus(unsigned short port, std::chrono::milliseconds timeout, std::size_t maxBodyBytes)
{
    asio::io_context io;
    auto exchange = std::make_shared<Exchange>(io);
    exchange->parser.body_limit(maxBodyBytes);
    exchange->parser.header_limit(64 * 1024);
    exchange->request = http::request<http::empty_body>(http::verb::get, "/status", 11);
    exchange->request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    exchange->request.set(http::field::connection, "close");

    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    exchange->stream.expires_after(timeout);
    Exchange* x = exchange.get();
    x->stream.async_connect(endpoint, [x](beast::error_code ec) {
        if (ec) {
            x->answer.error = "cannot connect: " + ec.message();
            return;
        }
        http::async_write(x->stream, x->request, [x](beast::error_code ec, std::size_t) {
            if (ec) {
                x->answer.error = "cannot send the request: " + ec.message();
                return;
            }
            http::async_read(x->stream, x->buffer, x->parser, [x](beast::error_code ec, std::size_t) {
                if (ec) {
                    x->answer.error = "no valid reply: " + ec.message();
                    return;
                }
                x->answer.answered = true;
                x->answer.httpStatus = static_cast<int>(x->parser.get().result_int());
                x->answer.body = std::move(x->parser.get().body());
            });
        });
    });
    io.run();
    beast::error_code ignored;
    exchange->stream.socket().close(ignored);
    return exchange->answer;
}

}  // namespace tool
}  // namespace relaygate
