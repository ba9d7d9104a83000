// Input: the content of a text payload's element (or, after a first byte of
// 'R', whole markup).  The serializer reads the element in the form it
// writes in one pass of its own and leaves every other form to libxml2;
// whatever the bytes, what it rebuilds must be what libxml2 itself reads
// from them.  Texts that a TextPayload accepts must also come back whole
// from serialize and deserialize.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <ombrix/Serializer.h>
#include <ombrix/TextPayload.h>

#include "TextElementOracle.h"

namespace {

const std::string kStart = "<t:text xmlns:t=\"urn:ombrix:payload:text\">";
const std::string kEnd = "</t:text>";

bool rebuiltText(const std::string& markup, std::string& text)
{
    boost::shared_ptr<ISerializable> payload = Serializer::getInstance()->deserialize(markup);
    const TextPayload* t = dynamic_cast<const TextPayload*>(payload.get());
    if (t == nullptr)
        return false;
    text = t->text();
    return true;
}

void fail(const char* what, const std::string& markup)
{
    std::fprintf(stderr, "%s: %zu bytes of markup\n", what, markup.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const bool whole = !bytes.empty() && bytes[0] == 'R';
    const std::string markup = whole ? bytes.substr(1) : kStart + bytes + kEnd;

    std::string expected;
    std::string actual;
    const bool parsed = libxml2ReadsTextElement(markup, expected);
    const bool rebuilt = rebuiltText(markup, actual);
    if (parsed != rebuilt)
        fail(parsed ? "libxml2 reads a text the serializer refuses" : "the serializer reads a text libxml2 refuses",
             markup);
    if (parsed && expected != actual)
        fail("the serializer and libxml2 read different texts", markup);

    if (!whole) {
        std::string error;
        boost::shared_ptr<TextPayload> payload = TextPayload::create(bytes, error);
        if (payload) {
            const std::string written = Serializer::getInstance()->serialize(payload);
            std::string back;
            if (!rebuiltText(written, back) || back != bytes)
                fail("a text does not come back from serialize and deserialize", written);
        }
    }
    return 0;
}
