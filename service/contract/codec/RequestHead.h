#ifndef RELAYGATED_CODEC_REQUEST_HEAD_H
#define RELAYGATED_CODEC_REQUEST_HEAD_H

#include <string_view>

namespace relaygate {
namespace service {

// The HTTP head of a request in the plain form SOAP clients send: an
// HTTP/1.1 POST whose fields are only the ones below, the body given by
// Content-Length.  Anything else (chunked bodies, expectations, encodings,
// HTTP/1.0, fields the service does not know) is not plain, and such a
// request is left to gSOAP's own reading.
struct PlainHead {
    bool keepAlive = true;
    // The SOAPAction's value without its quotes, empty when there is none
    // or it is not a plain quoted text; SOAP 1.2 answers repeat it.
    std::string_view action;
    std::string_view body;
};

// False when the head is not plain in that sense.
bool readPlainHead(std::string_view request, PlainHead& head);

}  // namespace service
}  // namespace relaygate

#endif
