#pragma once
// The helper program's package: its download URL, settled once per run from
// the remote "/wallet/update_url" or the built-in address, and its unpacking into
// "helper_update", from where the host promotes it before the helper starts.
// Any thread; the URL is guarded.
#include <string>

namespace pelmo::update {

struct update_services;

// Points the "helper" module's default URL at the run's helper package URL,
// fixing that URL on the first call of the run.
void settle_helper_package_url(const update_services& services,
                               const std::string& wallet_update_url);
void reset_helper_package_url();

// The "helper" module's finish step: unpacks the verified archive's payload into
// "helper_update"; removes the partial file on success.
bool install_helper_package(const update_services& services, const std::string& partial,
                            const std::string& download);

}  // namespace pelmo::update
