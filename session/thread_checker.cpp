#include "session/thread_checker.hpp"

#include <cstdio>
#include <cstdlib>

namespace pelmo::session {

void thread_contract_broken(const char* file, int line, const char* what) {
  // No logger: the broken contract may be the logger's own, and the process ends here.
  std::fprintf(stderr, "thread contract broken at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace pelmo::session
