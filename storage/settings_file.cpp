/*
 * Reads the settings file within size and decoding limits, and replaces it by writing a synced
 * temporary file, moving the current file to the backup name only when it still loads, then
 * renaming the temporary file over it. Failures from the file helpers become libtorrent error
 * codes: errno values in the generic category, a foreign object at the name in a local category
 * whose messages come from the session's own error codes, and an oversized file as
 * metadata_too_large.
 */
#include "storage/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <libtorrent/error_code.hpp>

#include "session/file_helpers.hpp"
#include "session/own_regular_file.hpp"
#include "session/synced_file.hpp"

namespace pelmo::storage {

namespace settings_file {
namespace {

void assign_errno(libtorrent::error_code& ec, int err) {
  ec.assign(err, boost::system::generic_category());
}

// What stood at the file's name instead of a file of ours, for the engine's error
// codes the store reports with.
class not_own_file_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "not own file"; }
  std::string message(int value) const override {
    return session::make_error_code(static_cast<session::not_own_file>(value)).message();
  }
};

void assign_not_own_file(libtorrent::error_code& ec, const std::error_code& what) {
  // A function-local static, so the category outlives every error code that refers to it.
  static const not_own_file_category category;
  ec.assign(what.value(), category);
}

}  // namespace

std::string backup_path(const std::string& path) { return path + ".bak"; }
std::string temporary_path(const std::string& path) { return path + ".tmp"; }

read_result read(const std::string& path, std::vector<char>& buffer, libtorrent::bdecode_node& root,
                 libtorrent::error_code& ec) {
  std::error_code read_ec;
  // The size cap makes a larger file come back as too_large instead of being read.
  const session::load_file_result r = session::load_file(path, buffer, read_ec, max_file_size);
  if (r == session::load_file_result::open_failed) {
    assign_errno(ec, read_ec.value());
    return read_result::not_read;
  }
  if (r == session::load_file_result::not_own_file) {
    assign_not_own_file(ec, read_ec);
    return read_result::not_read;
  }
  if (r == session::load_file_result::too_large) {
    ec = libtorrent::errors::metadata_too_large;
    return read_result::not_read;
  }
  // Any other load result, such as a short read, is not_read without this function setting ec.
  if (r != session::load_file_result::ok) return read_result::not_read;
  int error_pos = 0;
  // root points into buffer, so the caller must keep buffer alive while using root; the depth and
  // token limits bound the work a hostile file can cause.
  root = libtorrent::bdecode(buffer, ec, &error_pos, max_decode_depth, max_decode_tokens);
  return ec ? read_result::not_bencoded : read_result::decoded;
}

bool loads(const std::string& path) {
  std::vector<char> buffer;
  libtorrent::bdecode_node root;
  libtorrent::error_code ec;
  return read(path, buffer, root, ec) == read_result::decoded &&
         root.type() == libtorrent::bdecode_node::dict_t;
}

bool replace(const std::string& path, const std::vector<char>& bytes, libtorrent::error_code& ec) {
  const std::string temporary = temporary_path(path);
  std::error_code write_ec;
  if (!session::write_synced(temporary, bytes, write_ec)) {
    assign_errno(ec, write_ec.value());
    return false;
  }
  // rename() replaces the old backup in one step; a failure only costs the backup.
  if (loads(path)) std::rename(path.c_str(), backup_path(path).c_str());
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    assign_errno(ec, errno);
    ::unlink(temporary.c_str());
    return false;
  }
  session::sync_folder_of(path);
  return true;
}

}  // namespace settings_file

}  // namespace pelmo::storage
