/*
 * Settles the helper package's download URL once per run under a mutex, and unpacks a verified
 * package. The archive payload ahead of the signed trailer is streamed into a private ".zip" next
 * to the partial file and unpacked into "helper_update". The zip is then removed, and the partial
 * file only on success. reset_helper_package_url clears the settled URL so the next settle call
 * picks one again.
 */
#include "update/helper_package.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "session/private_file.hpp"
#include "update/safe_unzip.hpp"
#include "update/signed_file.hpp"
#include "update/update_modules.hpp"
#include "update/update_services.hpp"

namespace pelmo::update {

namespace fs = std::filesystem;

namespace {
std::mutex url_mutex;
bool url_settled = false;
std::string package_url;
}  // namespace

void settle_helper_package_url(const update_services& services,
                               const std::string& wallet_update_url) {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(url_mutex);
    // Only the first call after a reset picks the URL. Later calls reuse it even when they pass
    // another wallet URL, so every caller points the module at the same address.
    if (!url_settled) {
      package_url = !wallet_update_url.empty()
                        ? wallet_update_url
                        : services.env->helper_package_url + "/helper_ui/helper_web_ui.qzinstall";
      url_settled = true;
    }
    url = package_url;
  }
  // The module is updated from the local copy after the lock is released, so the mutex is never
  // held across its call.
  helper_module().set_default_url(url);
}

void reset_helper_package_url() {
  std::lock_guard<std::mutex> lock(url_mutex);
  url_settled = false;
  package_url.clear();
}

bool install_helper_package(const update_services& services, const std::string& partial,
                            const std::string&) {
  // The signed package carries the archive as its payload; unpack a private copy
  // of exactly the bytes that were verified.
  // The archive is copied a piece at a time: a package is never held whole.
  signed_trailer trailer;
  if (!read_signed_trailer(services.file(partial), trailer)) return false;
  const std::string archive = services.file(partial + ".zip");
  {
    std::ifstream in(services.file(partial), std::ios::binary);
    std::error_code private_ec;  // in the data folder: 0600
    pelmo::session::make_private_file(archive, private_ec);
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    // The payload is the content less its metadata, read from the start of the file: a
    // content_size of 1000 with 40 metadata bytes copies the first 960 bytes.
    std::uint64_t left = trailer.content_size - trailer.metadata.size();
    std::vector<char> chunk(64 * 1024);
    while (left > 0 && in && out) {
      const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), left));
      if (!in.read(chunk.data(), n)) break;
      out.write(chunk.data(), n);
      left -= static_cast<std::uint64_t>(n);
    }
    // A short read or failed write leaves `left` above zero, so a truncated archive is never
    // unpacked.
    if (left != 0 || !out.flush()) return false;
  }
  const bool ok = unpack_archive(archive, services.file("helper_update"));
  std::error_code ec;
  // The temporary archive goes whatever the unpack result; the partial file stays when unpacking
  // fails.
  fs::remove(archive, ec);
  if (ok) fs::remove(services.file(partial), ec);
  return ok;
}

}  // namespace pelmo::update
