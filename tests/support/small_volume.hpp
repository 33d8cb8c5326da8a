#pragma once
// A small tmpfs mounted for one test, to make a data folder full or read-only on
// purpose (also one that holds files already). Mounting needs root; a test that is not root runs
// itself again in new user and mount namespaces ("unshare -rm"), else it is skipped:
//
//   TEST(Disk, Full) {
//     PELMO_REQUIRE_MOUNTING();
//     small_volume disk(folder, 8 << 20);
//     disk.fill();
//     ...
//
// Test thread only.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

class small_volume {
 public:
  // Mounts a tmpfs of `bytes` (mode 0700) at `folder`, creating the folder when
  // missing. Throws std::runtime_error when it cannot.
  small_volume(const std::string& folder, std::size_t bytes, bool read_only = false);
  // Unmounts; the folder stays.
  ~small_volume();
  small_volume(const small_volume&) = delete;
  small_volume& operator=(const small_volume&) = delete;

  const std::string& folder() const { return m_folder; }
  // Writes a filler file until the volume has no byte left.
  void fill();
  // Removes the filler.
  void make_room();
  // Mounts it again read-only, or writable, with what it holds (as a disk the
  // system remounted read-only after an error). Throws std::runtime_error when it
  // cannot (a file open for writing keeps it writable).
  void set_read_only(bool read_only);

 private:
  std::string m_folder;
  std::size_t m_bytes;
};

enum class mount_access { here, ran_in_child, impossible };
// Whether this process may mount; when it may not, runs the current test in a
// child inside new user and mount namespaces and reports its outcome as this
// test's (`ran_in_child`). `why` says why mounting is impossible.
mount_access ensure_mount_access(std::string& why);

#define PELMO_REQUIRE_MOUNTING()                                               \
  do {                                                                         \
    std::string pelmo_why_;                                                    \
    const mount_access pelmo_access_ = ensure_mount_access(pelmo_why_);        \
    if (pelmo_access_ == mount_access::ran_in_child) return;                   \
    if (pelmo_access_ == mount_access::impossible) GTEST_SKIP() << pelmo_why_; \
  } while (0)
