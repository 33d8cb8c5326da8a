#pragma once
// Keeps a local copy of the web UI package current while the default browser is
// the one the package is meant for (ProgId "IE.HTTP"): promotes a package that
// the last check downloaded, asks the configuration service for the current
// package number and downloads a newer one as "new_webui.zip". A package is only
// promoted when it opens as a safe archive (update/safe_unzip.hpp) that holds
// "index.html". Failures are silent.
//
// Threads: check_webui_package() on the caller's thread; replies on the session's
// network thread. Connections hold their own state until they end.
#include <cstdint>
#include <string>

#include "update/update_services.hpp"

namespace pelmo::update {

void check_webui_package(const update_services& services);
bool promote_webui_zip(const std::string& dir);
std::int32_t local_webui_version(const std::string& dir);
// Whether `archive` passes the package rules and holds "index.html".
bool is_usable_webui_package(const std::string& archive);

}  // namespace pelmo::update
