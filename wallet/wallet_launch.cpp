/*
 * Decides whether this installation runs the wallet and builds what starting it needs. A stored
 * region code, with one quote taken off each end, is matched against four fixed codes. A 0–99
 * bucket is tested against a sample percent and an enable flag, and a bucket can be drawn from the
 * random device. The functions also build the wallet's argument list and the helper's path.
 */
#include "wallet/wallet_launch.hpp"

#include <filesystem>
#include <random>

#include "session/version.hpp"

namespace pelmo::wallet {

bool wallet_region_blocked(const std::string& geo) {
  std::string code = geo;
  // Only one quote comes off each end: "\"ir\"" becomes "ir" and is blocked, but "\"\"ir\"\""
  // stays "\"ir\"" and is not.
  if (!code.empty() && code.front() == '"') code.erase(0, 1);
  if (!code.empty() && code.back() == '"') code.pop_back();
  return code == "ir" || code == "kp" || code == "sy" || code == "cu";
}

bool wallet_selected(int bucket, int percent, std::int64_t enabled) {
  // Strict less-than: percent 0 selects no bucket and 100 selects all of 0–99; bucket 37 runs at
  // percent 38 but not at 37.
  return bucket < percent && enabled != 0;
}

bool valid_wallet_bucket(int bucket) { return bucket >= 0 && bucket <= 99; }
bool valid_sample_percent(int percent) { return percent >= 0 && percent <= 100; }

int draw_wallet_bucket() {
  std::random_device device;
  return std::uniform_int_distribution<int>(0, 99)(device);
}

std::vector<std::string> wallet_arguments(int log_level, const std::string& device_id) {
  std::vector<std::string> args;
  // Level 2 gives {"--log-qz-connection", "--", "kav_ri/<version>", "voze/<id>"}; level 3 leaves
  // out the first.
  if (log_level <= 2) args.emplace_back("--log-qz-connection");
  args.emplace_back("--");
  args.emplace_back(std::string("kav_ri/") + PELMO_VERSION);
  args.emplace_back("voze/" + device_id);
  return args;
}

std::string wallet_helper_path(const std::string& folder) {
  std::error_code ec;
  // An empty folder means the current directory; if it cannot be made absolute, the folder is used
  // as given, so the result may be relative.
  const auto base = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
  return ((ec ? std::filesystem::path(folder) : base) / "helper" / "helper")
      .lexically_normal()
      .string();
}

}  // namespace pelmo::wallet
