/*
 * Resolves a path one entry at a time while holding a descriptor for each folder entered.
 * `walk_path` keeps a stack of entered folders and a queue of names still to walk. Each name is
 * opened with O_PATH | O_NOFOLLOW relative to the top folder, stat'ed, and shown to the judge,
 * whose verdict either ends the walk or lets it go on. A link's text is put in front of the
 * remaining names, and an absolute one first resets the stack to the root. `still_standing` later
 * re-checks an entry the walk noted, using only its path.
 */
#include "session/path_walk.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

namespace pelmo::session {

namespace {

// Entries are only looked at and named: search permission on the way is enough.
constexpr int look_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// A folder entered: open, its status and its path as walked.
struct entered {
  owned_fd fd;
  struct stat st {};
  std::string path;
};

// The root is pushed even when open or fstat failed, so the way is never empty afterwards and the
// caller reads errno on false. Its path stays "", so walk_entry::path gives "/name".
bool enter_root(std::vector<entered>& way) {
  way.clear();
  entered root;
  root.fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const bool opened = root.fd.valid() && ::fstat(root.fd.get(), &root.st) == 0;
  way.push_back(std::move(root));
  return opened;
}

// The names go before those still left and keep their order: with {c} left and a link text "x/y",
// the queue becomes {x, y, c}.
void push_front(std::deque<std::string>& left, const std::string& path) {
  const std::vector<std::string> names = path_names(path);
  left.insert(left.begin(), names.begin(), names.end());
}

}  // namespace

bool link_text(int dir, const char* name, std::string& text) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(dir, name, buffer, sizeof buffer);
  // A text that fills the whole buffer may have been cut short, so it is refused like an empty
  // one.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return false;
  text.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

bool still_standing(const passed_entry& entry) {
  struct stat st {};
  if (::lstat(entry.path.c_str(), &st) != 0) return false;
  const struct stat& was = entry.status;
  if (st.st_dev != was.st_dev || st.st_ino != was.st_ino || st.st_mode != was.st_mode ||
      st.st_uid != was.st_uid || st.st_gid != was.st_gid)
    return false;
  if (!S_ISLNK(st.st_mode)) return true;
  std::string text;
  return link_text(AT_FDCWD, entry.path.c_str(), text) && text == entry.link;
}

// For example, "/a//./b/" gives {a, b}, and ".." is kept. Looping while `from <= size` also takes
// the name after the last slash.
std::vector<std::string> path_names(const std::string& path) {
  std::vector<std::string> names;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (slash > from && path.compare(from, slash - from, ".") != 0)
      names.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return names;
}

// For example, "a/b" gives "a" with leaf "b", "/x" gives "/" with leaf "x", and "x" gives "." with
// leaf "x".
std::string folder_part(const std::string& path, std::string* leaf) {
  const std::size_t slash = path.find_last_of('/');
  if (leaf) *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

walk_result walk_path(const std::string& path, const walk_judge& judge, int start,
                      const std::string& start_path, std::vector<passed_entry>* passed) {
  const auto note = [passed](const std::string& at, const struct stat& st, std::string link) {
    if (passed) passed->push_back({at.empty() ? "/" : at, st, std::move(link)});
  };
  walk_result out;
  const auto fail = [&out](int error) {
    out.error = error;
    return std::move(out);
  };
  std::vector<entered> way;
  if (!path.empty() && path[0] == '/') {
    if (!enter_root(way)) return fail(errno);
    note(way.back().path, way.back().st, {});
  } else {
    entered first;
    // Opening "." gives the walk a descriptor of its own for `start`, even for AT_FDCWD.
    first.fd.reset(::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!first.fd.valid() || ::fstat(first.fd.get(), &first.st) != 0) return fail(errno);
    first.path = start_path;
    note(first.path, first.st, {});
    way.push_back(std::move(first));
  }
  std::deque<std::string> left;
  push_front(left, path);
  int hops = 0;
  int assumed = 0;  // folders counted as made below the last one entered
  bool retried = false;
  while (!left.empty()) {
    std::string name = std::move(left.front());
    left.pop_front();
    // Below an assumed folder, names are only counted: "x", "..", ".." take 1 to 2, 1 and then 0.
    // After that, names are opened again in the last folder entered.
    if (assumed > 0) {
      assumed += name == ".." ? -1 : 1;
      continue;
    }
    entered& here = way.back();
    // ".." goes back to the folder the walk came from, so the parent of a folder reached through a
    // link is the link's folder. Only at the start is ".." opened and judged.
    if (name == ".." && way.size() > 1) {
      way.pop_back();
      continue;
    }
    struct stat st {};
    owned_fd entry(::openat(here.fd.get(), name.c_str(), look_flags));
    walk_entry seen;
    seen.folder = here.fd.get();
    seen.folder_status = &here.st;
    seen.folder_path = &here.path;
    seen.name = &name;
    // Taken before the fstat below, so the error is openat's.
    seen.error = entry.valid() ? 0 : errno;
    if (entry.valid() && ::fstat(entry.get(), &st) != 0) return fail(errno);
    // The root's ".." is the root.
    if (name == ".." && entry.valid() && st.st_dev == here.st.st_dev && st.st_ino == here.st.st_ino)
      continue;
    seen.fd = entry.get();
    seen.status = &st;
    // Computed after every link spliced in so far, so a link's target can end the way.
    seen.last = left.empty();
    switch (judge(seen)) {
      case walk_verdict::stop:
        return fail(0);
      case walk_verdict::hold:
        out.folder = std::move(here.fd);
        out.status = here.st;
        out.path = std::move(here.path);
        return out;
      case walk_verdict::made:
        // Looked at once more; a name made and gone again ends the walk.
        if (retried || entry.valid()) return fail(seen.error);
        // Only one look again per name: a second `made`, or a `made` on an entry that exists,
        // fails.
        retried = true;
        left.push_front(std::move(name));
        continue;
      case walk_verdict::assume_made:
        if (entry.valid()) return fail(0);
        ++assumed;
        continue;
      case walk_verdict::go_on:
        break;
    }
    // Cleared so that each later name gets its own retry.
    retried = false;
    if (!entry.valid()) return fail(seen.error);
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      // When link_text fails without errno set (for example, a text that is too long), ENOENT
      // stands in.
      if (!link_text(entry.get(), "", target)) return fail(errno ? errno : ENOENT);
      // The 41st link fails with ELOOP.
      if (++hops > max_link_hops) return fail(ELOOP);
      note(seen.path(), st, target);
      push_front(left, target);
      // The text is non-empty, since link_text refuses an empty one. A relative target is walked
      // from the folder the link lies in.
      if (target[0] == '/' && !enter_root(way)) return fail(errno);
      continue;
    }
    // A last entry that is not a folder ends the walk at the folder it lies in. The same entry met
    // before the end fails with ENOTDIR.
    if (!S_ISDIR(st.st_mode)) {
      if (!seen.last) return fail(ENOTDIR);
      out.folder = std::move(here.fd);
      out.status = here.st;
      out.path = std::move(here.path);
      return out;
    }
    entered next;
    next.fd = std::move(entry);
    next.st = st;
    next.path = here.path + "/" + name;
    note(next.path, st, {});
    // This is reached only at the start, so the start is replaced by its parent. The way stays one
    // folder deep, and its path ends in "/..".
    if (name == "..") way.pop_back();
    way.push_back(std::move(next));
  }
  // With no names left, the result is the folder last entered, together with any count of assumed
  // folders below it.
  out.folder = std::move(way.back().fd);
  out.status = way.back().st;
  out.path = std::move(way.back().path);
  out.assumed = assumed;
  return out;
}

}  // namespace pelmo::session
