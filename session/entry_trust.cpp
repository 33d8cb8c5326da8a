#include "session/entry_trust.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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

bool group_holds_others(gid_t gid) { return system_cache().holds_others(gid, ::geteuid()); }

std::string group_name(gid_t gid) {
  std::vector<char> buffer;
  struct group gr {};
  struct group* found = nullptr;
  if (group_record(gid, buffer, gr, found) == 0 && found) return gr.gr_name;
  return std::to_string(gid);
}

bool ours_or_roots(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool writable_by_others(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && group_holds_others(st.st_gid);
}

bool others_may_replace_in(const struct stat& st) {
  return !(st.st_mode & S_ISVTX) && writable_by_others(st);
}

}  // namespace pelmo::session
