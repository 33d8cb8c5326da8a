#pragma once
// The process-wide hook through which the wallet code reports an exception it
// caught: a JSON object with "where" and "exception". The host installs it once
// at construction; empty until then. Any thread.
#include <atomic>
#include <exception>

#include <nlohmann/json.hpp>

namespace pelmo::wallet {

using exception_callback = void (*)(const nlohmann::json& description);
extern std::atomic<exception_callback> wallet_exception_callback;

// Describes `e` (null: not a std::exception) caught at `where` and hands it to
// the hook, when one is installed. Never throws.
void report_wallet_exception(const char* where, const std::exception* e) noexcept;

}  // namespace pelmo::wallet
