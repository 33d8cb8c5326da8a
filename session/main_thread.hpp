#pragma once
// The process's main thread, for free functions whose contract is "main thread
// only": they check it with
//
//   PELMO_ASSERT_ON(pelmo::session::on_main_thread());
//
// (see session/thread_checker.hpp; compiled in where the other checks are).
#include <unistd.h>

namespace pelmo::session {

// Whether the caller is the process's first thread, the one main() runs on: the
// program's main thread, and a test program's. Any thread.
inline bool on_main_thread() { return ::gettid() == ::getpid(); }

}  // namespace pelmo::session
