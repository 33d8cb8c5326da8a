#pragma once
// Every outside address the program talks to, in one table. Defaults live under
// the reserved domain pelmora.example; a JSON object in the file named by the
// environment variable PELMO_ENDPOINTS overrides entries by name (tests point
// them at servers on 127.0.0.1) and may name a CA bundle that TLS connections
// trust besides the system's store. Read once, then immutable: safe from any
// thread.
#include <string>

namespace pelmo::session {

namespace endpoints {

// Entry names.
inline constexpr const char* dht_router_maker = "dht_router_maker";
inline constexpr const char* dht_router_sibling = "dht_router_sibling";
inline constexpr const char* ca_bundle_entry = "ca_bundle";
inline constexpr const char* nubel_collector = "nubel_collector";
inline constexpr const char* analytics_collector = "analytics_collector";
inline constexpr const char* legacy_check = "legacy_check";

// The address of an entry; empty when the entry is unknown or overridden to "".
std::string get(const std::string& name);

// The PEM file of extra trusted CA certificates ("ca_bundle"); empty when none.
std::string ca_bundle();

}  // namespace endpoints

}  // namespace pelmo::session
