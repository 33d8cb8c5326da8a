#include "webui/torrent_creator.hpp"

#include <cerrno>
#include <iterator>
#include <system_error>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>

#include "platform/atomic_file.hpp"
#include "session/data_folder_rule.hpp"

namespace pelmo::webui {

std::string parent_folder_of(const std::string& path) {
  if (path.empty() || path == "\\" || path == "/") return std::string();
  std::string rest = path;
  if (rest.back() == '/' || rest.back() == '\\') rest.pop_back();
  const std::size_t cut = rest.find_last_of("/\\");
  if (cut == std::string::npos) return std::string();
  return rest.substr(0, cut + 1);
}

lt::file_storage collect_torrent_files(const std::string& source) {
  lt::file_storage files;
  std::string root = source;
  // The engine takes a folder's name from its last element.
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  lt::add_files(files, root, [](const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string own = slash == std::string::npos ? path : path.substr(slash + 1);
    return own.empty() || own[0] != '.';
  });
  return files;
}

std::vector<char> build_torrent(lt::file_storage& files, const std::string& parent,
                                const torrent_creation& options) {
  lt::create_torrent t(files, 0, lt::create_torrent::v1_only);
  t.set_priv(options.priv);
  if (!options.comment.empty()) t.set_comment(options.comment.c_str());
  int tier = 0;
  for (const std::string& url : options.trackers) t.add_tracker(url, tier++);
  for (const std::string& url : options.web_seeds) t.add_url_seed(url);
  lt::set_piece_hashes(t, parent.empty() ? std::string(".") : parent, [](lt::piece_index_t) {});
  std::vector<char> buffer;
  lt::bencode(std::back_inserter(buffer), t.generate());
  return buffer;
}

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void write_torrent_file(const std::string& target, const std::vector<char>& bytes) {
  const std::size_t slash = target.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  // Synced with its folder before it returns: the answer tells the user the file
  // is there, and a power cut right after must not take it. Written through the
  // folder as checked: one swapped for a link after the check changes nothing.
  bool in_data_folder = false;
  const auto outside_data_folder = [&in_data_folder](int folder_fd) {
    in_data_folder = pelmo::session::folder_of_descriptor(folder_fd).place !=
                     pelmo::session::folder_place::elsewhere;
    return in_data_folder ? std::make_error_code(std::errc::permission_denied) : std::error_code();
  };
  std::error_code ec;
  if (!pelmo::platform::replace_file_in_folder(folder, leaf, bytes.data(), bytes.size(), ec,
                                               pelmo::platform::mode_from_umask,
                                               outside_data_folder))
    fail(ec.value(), in_data_folder ? torrent_file_in_data_folder_message : target);
}

}  // namespace pelmo::webui
