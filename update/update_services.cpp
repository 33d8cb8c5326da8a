#include "update/update_services.hpp"

#include <ctime>
#include <filesystem>

#include "session/endpoints.hpp"

std::int64_t update_services::now() const {
  if (env && env->now) return env->now();
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string update_services::file(const std::string& name) const {
  return (std::filesystem::path(env ? env->work_dir : ".") / name).string();
}

namespace {
std::string endpoint_or(const char* name, const char* fallback) {
  std::string value = endpoints::get(name);
  return value.empty() ? fallback : value;
}
}  // namespace

std::shared_ptr<const update_environment> default_update_environment(std::string work_dir) {
  auto env = std::make_shared<update_environment>();
  env->work_dir = std::move(work_dir);
  const std::string update_host = endpoint_or("update_host", "https://update.pelmora.example");
  env->manifest_url = update_host + "/update/pelmo_update.json";
  env->client_installer_url = update_host + "/update/pelmo_installer.exe";
  env->cau_offers_url =
      endpoint_or("cau_offers_url", "https://cdn.pelmora.example/offers/sibling_installer.exe");
  env->helper_package_url =
      endpoint_or("helper_artifacts_host", "https://artifacts.pelmora.example");
  env->webui_config_url = endpoint_or("webui_config_host", "https://config.pelmora.example");
  env->webui_package_url = endpoint_or("webui_package_host", "https://packages.pelmora.example");
  return env;
}
