/*
 * Fetches the service's status over HTTP and parses it without exceptions, so a failed request or
 * a body that is not JSON gives null and a reason.
 */
#include "ServiceStatus.h"

#include "HttpGet.h"

namespace relaygate {
namespace bench {

nlohmann::json fetchServiceStatus(unsigned short port, std::string& error)
{
    std::string body;
    if (!relaygate::testing::httpGet(port, "/status", body, error))
        return nullptr;
    nlohmann::json status = nlohmann::json::parse(body, nullptr, false);
    if (status.is_discarded()) {
        error = "the answer is not JSON";
        return nullptr;
    }
    return status;
}

}  // namespace bench
}  // namespace relaygate
