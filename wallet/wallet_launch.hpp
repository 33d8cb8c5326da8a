#pragma once
// The pieces of the decision whether this installation runs the wallet, and of
// how it is started. Pure functions apart from the file-system look-up of the
// helper; any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace pelmo::wallet {

// The stored region code, with one leading and one trailing double quote taken
// off, is one where the wallet never runs (exact, case-sensitive).
bool wallet_region_blocked(const std::string& geo);

// Whether the wallet runs for this bucket, sample percent and "wallet.enable".
bool wallet_selected(int bucket, int percent, std::int64_t enabled);

// Valid ranges; out-of-range values are repaired by the caller.
bool valid_wallet_bucket(int bucket);
bool valid_sample_percent(int percent);
// A uniformly drawn bucket, 0 to 99, from the system's random device.
int draw_wallet_bucket();

// The wallet's arguments after its port: "--log-qz-connection" at log levels
// info and below (0 trace .. 2 info), "--", the client name and version, and
// "voze/" with the device id.
std::vector<std::string> wallet_arguments(int log_level, const std::string& device_id);

// The helper executable below `folder` ("helper/helper"), made absolute.
std::string wallet_helper_path(const std::string& folder);

}  // namespace pelmo::wallet
