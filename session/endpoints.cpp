/*
 * Builds the address table once: the defaults below, then each string member of a JSON object in
 * the file PELMO_ENDPOINTS names, which replaces or adds the entry of its name.
 */
#include "session/endpoints.hpp"

#include <cstdlib>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

namespace pelmo::session {

namespace endpoints {
namespace {

std::map<std::string, std::string> defaults() {
  return {
      {dht_router_maker, "dht.pelmora.example:6881"},
      {dht_router_sibling, "dht.sibling.pelmora.example:6881"},
      {"profile_service", "https://profile.pelmora.example"},
      {"webui_remote_site", "https://webui.pelmora.example"},
      {"webui_product_site", "https://www.pelmora.example"},
      {nubel_collector, "http://nubel.pelmora.example"},
      {analytics_collector, "http://analytics.pelmora.example"},
      {legacy_check, "http://check.pelmora.example"},
  };
}

std::map<std::string, std::string> load_table() {
  auto table = defaults();
  const char* file = std::getenv("PELMO_ENDPOINTS");
  if (!file || !*file) return table;
  std::ifstream in(file);
  // With exceptions off, a missing file or bad JSON parses to a discarded value, which is no
  // object, so the defaults stand.
  auto overrides = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!overrides.is_object()) return table;
  for (auto& [name, value] : overrides.items())
    if (value.is_string()) table[name] = value.get<std::string>();
  return table;
}

}  // namespace

std::string get(const std::string& name) {
  // Filled on the first call only, under C++'s guarded static start; later edits to the file go
  // unseen.
  static const auto table = load_table();
  auto it = table.find(name);
  return it == table.end() ? std::string() : it->second;
}

std::string ca_bundle() { return get(ca_bundle_entry); }

}  // namespace endpoints

}  // namespace pelmo::session
