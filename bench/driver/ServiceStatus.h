#ifndef RELAYGATE_BENCH_SERVICE_STATUS_H
#define RELAYGATE_BENCH_SERVICE_STATUS_H

#include <string>

#include <nlohmann/json.hpp>

namespace relaygate {
namespace bench {

// relaygated's GET /status on `port`, parsed; null with the reason in
// `error` when it cannot be had (a full service answers 503).
nlohmann::json fetchServiceStatus(unsigned short port, std::string& error);

}  // namespace bench
}  // namespace relaygate

#endif
