#include "wallet/wallet_exception.hpp"

namespace pelmo::wallet {

std::atomic<exception_callback> wallet_exception_callback{nullptr};

void report_wallet_exception(const char* where, const std::exception* e) noexcept {
  const exception_callback callback = wallet_exception_callback.load();
  if (!callback) return;
  try {
    callback({{"where", where}, {"exception", e ? e->what() : "unknown exception"}});
  } catch (...) {
    // A report that fails must not take the caller with it.
  }
}

}  // namespace pelmo::wallet
