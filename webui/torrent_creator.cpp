#include "webui/torrent_creator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <random>
#include <system_error>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>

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

class folder_handle {
 public:
  explicit folder_handle(int fd) : m_fd(fd) {}
  folder_handle(const folder_handle&) = delete;
  folder_handle& operator=(const folder_handle&) = delete;
  ~folder_handle() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void write_torrent_file(const std::string& target, const std::vector<char>& bytes) {
  const std::size_t slash = target.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  // Everything below goes through the folder as opened here: a folder swapped
  // for a link after the check changes nothing.
  const folder_handle dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail(errno, folder);
  if (pelmo::session::folder_of_descriptor(dir.get()).place !=
      pelmo::session::folder_place::elsewhere)
    fail(EACCES, torrent_file_in_data_folder_message);
  std::random_device random;
  std::string part;
  int out = -1;
  for (int attempt = 0; out < 0 && attempt < 16; ++attempt) {
    part = "." + leaf + "." + std::to_string(random()) + ".part";
    out = ::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0666);
    if (out < 0 && errno != EEXIST) fail(errno, target);
  }
  if (out < 0) fail(EEXIST, target);
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size() && error == 0) {
    const ssize_t n = ::write(out, bytes.data() + written, bytes.size() - written);
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      error = errno;
  }
  if (::close(out) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dir.get(), part.c_str(), dir.get(), leaf.c_str()) != 0)
    error = errno;
  if (error != 0) {
    ::unlinkat(dir.get(), part.c_str(), 0);
    fail(error, target);
  }
}

}  // namespace pelmo::webui
