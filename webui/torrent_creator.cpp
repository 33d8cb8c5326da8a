#include "webui/torrent_creator.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <system_error>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/hasher.hpp>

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

namespace {

constexpr char stopping_message[] = "The program is stopping";

bool stopping(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

bool hidden(const std::string& name) { return name.empty() || name[0] == '.'; }

// The attributes the engine gives the entry `name` of `folder`: from its own mode,
// a link's rather than its target's.
lt::file_flags_t attributes_of(int folder, const char* name) {
  struct stat own {};
  if (::fstatat(folder, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return {};
  lt::file_flags_t flags{};
  if (own.st_mode & S_IXUSR) flags |= lt::file_storage::flag_executable;
  if (S_ISLNK(own.st_mode)) flags |= lt::file_storage::flag_symlink;
  return flags;
}

// Walks the files to share as the engine does, links followed, through folders
// opened one below the other: a link or a mount that leads back into a folder on
// the way down would make the walk endless (and a few of them, endless and wide),
// as would "/proc/self/fd", whose entries include the walk's own open folders.
class source_walk {
 public:
  source_walk(lt::file_storage& files, const pelmo::session::walk_limits& limits,
              const std::atomic<bool>* stop)
      : m_files(files), m_budget(limits), m_stop(stop) {}

  // Adds what the folder `folder` (opened, and owned from here on) holds.
  void walk(int folder, const std::string& path, const std::string& in_torrent) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) {
      ::close(folder);
      return;
    }
    for (const on_the_way& above : m_trail)
      if (above.dev == st.st_dev && above.ino == st.st_ino) {
        ::close(folder);
        throw torrent_source_error("The files to share never end: [" + path +
                                   "] leads back into [" + above.path + "], which holds it");
      }
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(folder), &::closedir);
    if (!entries) {
      ::close(folder);
      return;  // an unreadable folder adds nothing, as in the engine's walk
    }
    m_trail.push_back({st.st_dev, st.st_ino, path});
    const int fd = ::dirfd(entries.get());
    while (const dirent* entry = ::readdir(entries.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (stopping(m_stop)) throw torrent_source_error(stopping_message);
      if (!m_budget.take_entry())
        throw torrent_source_error("The files to share hold more than " +
                                   std::to_string(m_budget.limits().max_entries) + " entries");
      if (hidden(name)) continue;
      struct stat child {};
      // A link that leads nowhere (or round in a circle of links) adds nothing.
      if (::fstatat(fd, name.c_str(), &child, 0) != 0) continue;
      if (!S_ISDIR(child.st_mode)) {
        m_files.add_file(in_torrent + "/" + name, child.st_size, attributes_of(fd, name.c_str()),
                         child.st_mtime);
        continue;
      }
      // The trail holds the walked folder: its size is the depth below it.
      if (!m_budget.may_descend(m_trail.size()))
        throw torrent_source_error("The files to share lie more than " +
                                   std::to_string(m_budget.limits().max_depth) + " folders deep");
      const int below = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
      if (below >= 0) walk(below, path + "/" + name, in_torrent + "/" + name);
    }
    m_trail.pop_back();
  }

 private:
  // A folder on the way down from the shared one, that one included.
  struct on_the_way {
    dev_t dev;
    ino_t ino;
    std::string path;
  };

  lt::file_storage& m_files;
  // Its entries and depth; the time it takes is the creator's to stop.
  pelmo::session::walk_budget m_budget;
  const std::atomic<bool>* m_stop;
  std::vector<on_the_way> m_trail;
};

[[noreturn]] void fail_reading(int error, const std::string& path) {
  throw lt::system_error(lt::error_code(error, lt::generic_category()), path);
}

// Reads `size` bytes of the regular file `path` into the piece buffer, hashing
// each piece it fills.
class piece_reader {
 public:
  piece_reader(lt::create_torrent& t, const std::atomic<bool>* stop)
      : m_torrent(t), m_piece(static_cast<std::size_t>(t.piece_length())), m_stop(stop) {}

  void read_file(const std::string& path, std::int64_t size) {
    // Not blocking: a file swapped for a pipe since the walk must not hold the worker.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) fail_reading(errno, path);
    struct closer {
      int fd;
      ~closer() { ::close(fd); }
    } const opened{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_reading(errno, path);
    if (!S_ISREG(st.st_mode)) fail_reading(EINVAL, path);
    while (size > 0) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(size, read_step(m_piece.size() - m_filled)));
      const ssize_t got = ::read(fd, m_piece.data() + m_filled, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail_reading(errno, path);
      if (got == 0) throw lt::system_error(lt::errors::file_too_short, path);
      size -= got;
      advance(static_cast<std::size_t>(got));
    }
  }
  void zeros(std::int64_t size) {
    while (size > 0) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::int64_t>(size, static_cast<std::int64_t>(m_piece.size() - m_filled)));
      std::fill_n(m_piece.data() + m_filled, n, '\0');
      size -= static_cast<std::int64_t>(n);
      advance(n);
    }
  }
  // The last piece, shorter than the others.
  void finish() {
    if (m_filled > 0) hash_piece();
  }

 private:
  static std::int64_t read_step(std::size_t room) {
    return static_cast<std::int64_t>(std::min<std::size_t>(room, 1 << 20));
  }
  void advance(std::size_t n) {
    if (stopping(m_stop)) throw torrent_source_error(stopping_message);
    m_filled += n;
    if (m_filled == m_piece.size()) hash_piece();
  }
  void hash_piece() {
    m_torrent.set_hash(m_next, lt::hasher(m_piece.data(), static_cast<int>(m_filled)).final());
    ++m_next;
    m_filled = 0;
  }

  lt::create_torrent& m_torrent;
  std::vector<char> m_piece;
  std::size_t m_filled = 0;
  lt::piece_index_t m_next{0};
  const std::atomic<bool>* m_stop;
};

}  // namespace

lt::file_storage collect_torrent_files(const std::string& source,
                                       const pelmo::session::walk_limits& limits,
                                       const std::atomic<bool>* stop) {
  lt::file_storage files;
  std::string root = source;
  // The torrent takes a folder's name from its last element.
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::size_t slash = root.find_last_of('/');
  const std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
  struct stat st {};
  if (hidden(name) || ::stat(root.c_str(), &st) != 0) return files;
  if (!S_ISDIR(st.st_mode)) {
    files.add_file(name, st.st_size, attributes_of(AT_FDCWD, root.c_str()), st.st_mtime);
    return files;
  }
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (folder >= 0) source_walk(files, limits, stop).walk(folder, root, name);
  return files;
}

std::vector<char> build_torrent(lt::file_storage& files, const std::string& parent,
                                const torrent_creation& options, const std::atomic<bool>* stop) {
  lt::create_torrent t(files, 0, lt::create_torrent::v1_only);
  t.set_priv(options.priv);
  if (!options.comment.empty()) t.set_comment(options.comment.c_str());
  int tier = 0;
  for (const std::string& url : options.trackers) t.add_tracker(url, tier++);
  for (const std::string& url : options.web_seeds) t.add_url_seed(url);
  // Read here rather than by the engine's hasher, which cannot be stopped.
  const std::string base = parent.empty() ? std::string(".") : parent;
  const lt::file_storage& laid_out = t.files();
  piece_reader reader(t, stop);
  for (const lt::file_index_t i : laid_out.file_range()) {
    if (laid_out.pad_file_at(i))
      reader.zeros(laid_out.file_size(i));
    else if (laid_out.file_size(i) > 0)  // an empty one is not read, as by the engine
      reader.read_file(laid_out.file_path(i, base), laid_out.file_size(i));
  }
  reader.finish();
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
