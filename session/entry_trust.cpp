#include "session/entry_trust.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "session/socket_owner.hpp"

namespace pelmo::session {

namespace {

// Account records are small; a bigger one grows the buffer up to this.
constexpr std::size_t first_record_buffer = 16 * 1024;
constexpr std::size_t max_record_buffer = 16 * 1024 * 1024;

bool other_than(uid_t uid, uid_t us) { return uid != us && uid != 0; }

// Calls `lookup(buffer, size)`, a lookup of the account database that answers
// ERANGE when the buffer is too small, with `buffer` grown until it fits; what the
// lookup answers.
template <typename Lookup>
int with_buffer(std::vector<char>& buffer, Lookup lookup) {
  if (buffer.size() < first_record_buffer) buffer.resize(first_record_buffer);
  int rc = 0;
  while ((rc = lookup(buffer.data(), buffer.size())) == ERANGE && buffer.size() < max_record_buffer)
    buffer.resize(buffer.size() * 2);
  return rc;
}

// The account named `name`, false when there is none or the database fails.
bool uid_of(const char* name, uid_t& uid) {
  std::vector<char> buffer;
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = with_buffer(buffer, [&](char* at, std::size_t size) {
    return ::getpwnam_r(name, &pw, at, size, &found);
  });
  if (rc != 0 || !found) return false;
  uid = pw.pw_uid;
  return true;
}

// Whether an account other than `us` and root has `gid` as its primary group.
// The walk over the accounts shares one position in the C library: one at a time.
bool primary_group_of_others(gid_t gid, uid_t us) {
  static std::mutex walking;
  const std::lock_guard<std::mutex> lock(walking);
  std::vector<char> buffer(first_record_buffer);
  bool others = false;
  ::setpwent();
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwent_r(&pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < max_record_buffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) {
      // The end of the accounts, or a database that fails: then no one can be
      // shown to be left out.
      others = rc != 0 && rc != ENOENT;
      break;
    }
    if (pw.pw_gid == gid && other_than(pw.pw_uid, us)) {
      others = true;
      break;
    }
  }
  ::endpwent();
  return others;
}

// The record of group `gid` in `buffer`: `found` is null when there is none.
int group_record(gid_t gid, std::vector<char>& buffer, struct group& gr, struct group*& found) {
  return with_buffer(
      buffer, [&](char* at, std::size_t size) { return ::getgrgid_r(gid, &gr, at, size, &found); });
}

bool system_holds_others(gid_t gid, uid_t us) {
  std::vector<char> buffer;
  struct group gr {};
  struct group* found = nullptr;
  if (group_record(gid, buffer, gr, found) != 0) return true;
  // A group without a record has no members; only an account can still name it.
  if (found) {
    for (char** member = gr.gr_mem; member && *member; ++member) {
      uid_t uid = 0;
      if (!uid_of(*member, uid) || other_than(uid, us)) return true;
    }
  }
  return primary_group_of_others(gid, us);
}

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t account_files_stamp() {
  std::size_t stamp = 0;
  for (const char* file : {"/etc/passwd", "/etc/group"}) {
    struct stat st {};
    if (::stat(file, &st) != 0) {
      stamp = mix(stamp, 0);
      continue;
    }
    for (const std::size_t value :
         {static_cast<std::size_t>(st.st_dev), static_cast<std::size_t>(st.st_ino),
          static_cast<std::size_t>(st.st_size), static_cast<std::size_t>(st.st_mtim.tv_sec),
          static_cast<std::size_t>(st.st_mtim.tv_nsec)})
      stamp = mix(stamp, value);
  }
  return stamp;
}

group_account_cache& system_cache() {
  static group_account_cache cache;
  return cache;
}

// The access list as the kernel stores it in "system.posix_acl_access": a
// version, then entries of a tag, a permission and an id, little-endian.
constexpr std::uint32_t acl_version = 2;
constexpr std::uint16_t acl_user_obj = 0x01;
constexpr std::uint16_t acl_user = 0x02;
constexpr std::uint16_t acl_group_obj = 0x04;
constexpr std::uint16_t acl_group = 0x08;
constexpr std::uint16_t acl_mask = 0x10;
constexpr std::uint16_t acl_other = 0x20;
constexpr std::uint16_t acl_write = 0x02;
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
// An access list holds at most a few dozen entries on the common file systems.
constexpr std::size_t max_acl_size = 64 * 1024;

std::uint32_t little_endian(const unsigned char* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Who in the access list `bytes` other than us and root may write: a named user,
// the owning group or a named group that holds such an account (all through the
// mask, which the caller saw allows writing); the first such entry.
other_writer judge_access_list(const std::vector<unsigned char>& bytes, gid_t owning_group) {
  if (bytes.size() < acl_header_size || (bytes.size() - acl_header_size) % acl_entry_size != 0 ||
      little_endian(bytes.data(), 4) != acl_version)
    return {other_writer::unknown};
  const uid_t us = our_uid();
  for (std::size_t at = acl_header_size; at < bytes.size(); at += acl_entry_size) {
    const std::uint16_t tag = static_cast<std::uint16_t>(little_endian(&bytes[at], 2));
    const std::uint16_t perm = static_cast<std::uint16_t>(little_endian(&bytes[at + 2], 2));
    const std::uint32_t id = little_endian(&bytes[at + 4], 4);
    if (!(perm & acl_write)) continue;
    if (tag == acl_user && other_than(static_cast<uid_t>(id), us))
      return {other_writer::listed_user, id};
    if (tag == acl_group_obj && group_holds_others(owning_group))
      return {other_writer::group, owning_group};
    if (tag == acl_group && group_holds_others(static_cast<gid_t>(id)))
      return {other_writer::listed_group, id};
  }
  return {other_writer::nobody};
}

// The access list `attribute` ("system.posix_acl_access" or "_default") of the
// entry at `at` into `bytes`: 0 when read, else errno (ENODATA: it has none).
int read_access_list(entry_place at, const char* attribute, std::vector<unsigned char>& bytes) {
  // An O_PATH descriptor reads no attribute: its magic link in /proc does.
  const bool itself = !at.name || !*at.name;
  std::string path;
  if (at.dir == AT_FDCWD || (!itself && at.name[0] == '/'))
    path = itself ? "." : at.name;
  else
    path = "/proc/self/fd/" + std::to_string(at.dir) + (itself ? "" : std::string("/") + at.name);
  const bool follow = itself || at.follow;
  bytes.resize(256);
  for (;;) {
    const ssize_t got = follow ? ::getxattr(path.c_str(), attribute, bytes.data(), bytes.size())
                               : ::lgetxattr(path.c_str(), attribute, bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE || bytes.size() >= max_acl_size) return errno;
    bytes.resize(bytes.size() * 4);
  }
}

// The access list of the entry at `at`, judged; none when it has none beyond its
// mode.
std::optional<other_writer> access_list_of(entry_place at, gid_t owning_group) {
  std::vector<unsigned char> bytes;
  const int error = read_access_list(at, "system.posix_acl_access", bytes);
  if (error == 0) return judge_access_list(bytes, owning_group);
  if (error == ENODATA || error == ENOTSUP) return std::nullopt;
  return other_writer{other_writer::unknown};
}

}  // namespace

group_account_cache::group_account_cache(lookup_fn lookup, stamp_fn stamp, steady_clock_fn now)
    : m_lookup(lookup ? std::move(lookup) : lookup_fn(system_holds_others)),
      m_stamp(stamp ? std::move(stamp) : stamp_fn(account_files_stamp)),
      m_now(now ? std::move(now)
                : steady_clock_fn([] { return std::chrono::steady_clock::now(); })) {}

bool group_account_cache::holds_others(gid_t gid, uid_t us) {
  const std::size_t stamp = m_stamp();
  const auto now = m_now();
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (stamp != m_stamp_seen) {
    m_answers.clear();
    m_stamp_seen = stamp;
  }
  const auto key = std::make_pair(gid, us);
  const auto found = m_answers.find(key);
  if (found != m_answers.end() && now - found->second.at < keep_for) return found->second.others;
  if (found == m_answers.end() && m_answers.size() >= max_groups) m_answers.clear();
  const bool others = m_lookup(gid, us);
  m_answers[key] = {others, now};
  return others;
}

bool group_holds_others(gid_t gid) { return system_cache().holds_others(gid, our_uid()); }

std::string user_name(uid_t uid) {
  std::vector<char> buffer;
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = with_buffer(
      buffer, [&](char* at, std::size_t size) { return ::getpwuid_r(uid, &pw, at, size, &found); });
  if (rc == 0 && found) return pw.pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer;
  struct group gr {};
  struct group* found = nullptr;
  if (group_record(gid, buffer, gr, found) == 0 && found) return gr.gr_name;
  return std::to_string(gid);
}

uid_t our_uid() {
  thread_local const uid_t us = own_account();
  return us;
}

bool ours(const struct stat& st) { return st.st_uid == our_uid(); }

bool ours_or_roots(const struct stat& st) { return ours(st) || st.st_uid == 0; }

bool writable_by_others(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && group_holds_others(st.st_gid);
}

other_writer who_else_writes(const struct stat& st, entry_place at) {
  if (st.st_mode & S_IWOTH) return {other_writer::everyone};
  // An access list's named entries write only through its mask, which the mode's
  // group bits show: without them nobody else may write.
  if (!(st.st_mode & S_IWGRP)) return {other_writer::nobody};
  if (const std::optional<other_writer> listed = access_list_of(at, st.st_gid)) return *listed;
  if (group_holds_others(st.st_gid)) return {other_writer::group, st.st_gid};
  return {other_writer::nobody};
}

bool writable_by_others(const struct stat& st, entry_place at) {
  return who_else_writes(st, at).kind != other_writer::nobody;
}

bool mode_by_default_access_list(entry_place folder, mode_t& mode) {
  std::vector<unsigned char> bytes;
  if (read_access_list(folder, "system.posix_acl_default", bytes) != 0 ||
      bytes.size() < acl_header_size || (bytes.size() - acl_header_size) % acl_entry_size != 0 ||
      little_endian(bytes.data(), 4) != acl_version)
    return false;
  mode_t owner = 07, group = 07, others = 07, mask = 0;
  bool has_mask = false;
  for (std::size_t at = acl_header_size; at < bytes.size(); at += acl_entry_size) {
    const std::uint32_t tag = little_endian(&bytes[at], 2);
    const mode_t perm = static_cast<mode_t>(little_endian(&bytes[at + 2], 2) & 07);
    if (tag == acl_user_obj) owner = perm;
    if (tag == acl_group_obj) group = perm;
    if (tag == acl_other) others = perm;
    if (tag == acl_mask) {
      mask = perm;
      has_mask = true;
    }
  }
  mode = (owner << 6) | ((has_mask ? mask : group) << 3) | others;
  return true;
}

bool others_may_replace_in(const struct stat& st) {
  return !(st.st_mode & S_ISVTX) && writable_by_others(st);
}

bool others_may_replace_in(const struct stat& st, entry_place at) {
  return !(st.st_mode & S_ISVTX) && writable_by_others(st, at);
}

}  // namespace pelmo::session
