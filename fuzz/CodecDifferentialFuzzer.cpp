// Input: one HTTP request as a client sends it to relaygated ("@TOKEN@"
// stands for the token of a live session).  The service's codec and
// gSOAP's generated reading and writing must agree on it: a request the
// codec takes must be one gSOAP accepts with the same fields, and both
// paths must answer it with the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CodecDifferential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto* differential = new relaygate::fuzz::CodecDifferential();
    const std::string request =
        differential->withToken(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string difference = differential->check(request);
    if (!difference.empty()) {
        std::fprintf(stderr, "codec and gSOAP differ:\n%s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
