#include "engine/save_path_judge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/kept_walks.hpp"
#include "session/entry_trust.hpp"
#include "session/made_folder.hpp"
#include "session/path_walk.hpp"

namespace pelmo::engine {

namespace {

top_state state_of(const struct stat& st, session::entry_place at) {
  if (!session::ours_or_roots(st)) {
    if (S_ISLNK(st.st_mode)) return top_state::foreign_link;
    return S_ISDIR(st.st_mode) ? top_state::foreign_folder : top_state::foreign_file;
  }
  // A shared folder is used only when it is sticky: there nobody else may rename
  // or remove what is ours in it, and what is theirs is not used.
  if (S_ISDIR(st.st_mode) && session::others_may_replace_in(st, at)) return top_state::open_folder;
  return top_state::present;
}

}  // namespace

walked_path walk_save_path(const std::string& save_path, bool make) {
  walked_path out;
  std::string path = save_path.empty() ? "." : save_path;
  if (path[0] != '/') {
    std::error_code ec;
    path = std::filesystem::current_path(ec).string() + "/" + path;
    if (ec) return out;
  }
  const auto refuse = [&out](top_state state, const std::string& at) {
    out.state = state;
    out.at = at.empty() ? "/" : at;
    return session::walk_verdict::stop;
  };
  const auto judge = [&](const session::walk_entry& e) {
    // Whatever stands at the name, or is made there, others may put theirs in its
    // place.
    const bool replaceable = session::others_may_replace_in(*e.folder_status, {e.folder, ""});
    if (e.fd < 0) {
      if (e.error != ENOENT) return session::walk_verdict::stop;
      if (replaceable) return refuse(top_state::exposed, *e.folder_path);
      if (!make) return session::walk_verdict::stop;
      const int made = session::make_download_folder(e.folder, *e.name);
      if (made == 0 || made == EEXIST) return session::walk_verdict::made;
      return session::walk_verdict::stop;
    }
    if (!session::ours_or_roots(*e.status)) {
      out.above = !e.last && S_ISDIR(e.status->st_mode);
      return refuse(state_of(*e.status, {e.folder, e.name->c_str()}), e.path());
    }
    if (replaceable) return refuse(top_state::exposed, *e.folder_path);
    // Anything else than a folder or a link on the way: the engine says why when
    // it gets there.
    if (S_ISLNK(e.status->st_mode) || S_ISDIR(e.status->st_mode))
      return session::walk_verdict::go_on;
    return session::walk_verdict::stop;
  };
  const uid_t user = session::our_uid();
  out.dir = kept_walks::process().find(user, path);
  if (out.dir.valid()) {
    out.state = top_state::present;
    return out;
  }
  // Opening without following triggers no automount: a look that follows first
  // mounts what the path crosses.
  struct stat ignored {};
  ::stat(path.c_str(), &ignored);
  std::vector<session::passed_entry> passed;
  session::walk_result walked = session::walk_path(path, judge, AT_FDCWD, ".", &passed);
  if (!walked.valid()) return out;
  // The save folder itself is held to the rule of the folders below it.
  if (session::others_may_replace_in(walked.status, {walked.folder.get(), ""})) {
    refuse(top_state::open_folder, walked.path);
    return out;
  }
  kept_walks::process().keep(user, path, std::move(passed));
  out.dir = std::move(walked.folder);
  out.state = top_state::present;
  return out;
}

top_state top_state_in(int dir, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return top_state::missing;
  return state_of(st, {dir, path.c_str()});
}

top_state make_top_folder_in(int dir, const std::string& path) {
  if (const int error = session::make_download_folder(dir, path)) {
    if (error != EEXIST) return top_state::missing;
  } else {
    return top_state::present;
  }
  return top_state_in(dir, path);
}

// O_EXCL: a link at the name, even one leading nowhere, is not followed.
top_state make_top_file_in(int dir, const std::string& path) {
  const int file =
      ::openat(dir, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file >= 0) {
    ::close(file);
    return top_state::present;
  }
  if (errno != EEXIST) return top_state::missing;
  return top_state_in(dir, path);
}

top_state top_state_at(const std::string& folder, const std::string& name) {
  const session::owned_fd dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return top_state::missing;
  return top_state_in(dir.get(), name);
}

top_state folder_state(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return top_state::missing;
  return state_of(st, {dir, ""});
}

top_state claim_top(const std::string& folder, const std::string& name, bool as_folder) {
  const walked_path save = walk_save_path(folder, true);
  if (!save.dir.valid()) return save.state;
  return as_folder ? make_top_folder_in(save.dir.get(), name)
                   : make_top_file_in(save.dir.get(), name);
}

}  // namespace pelmo::engine
