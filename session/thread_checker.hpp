#pragma once
// Checked thread contracts. A header that says "main thread only" or "pump thread
// only" backs it with one line at the top of each such member:
//
//   PELMO_ASSERT_THREAD(m_main_thread);             // thread_checker member
//   PELMO_ASSERT_SERIAL(m_alert_side);              // serial_checker member
//   PELMO_ASSERT_ON(ctx.get_executor().running_in_this_thread());
//
// thread_checker: one owning thread. It binds to the thread of its first check (or
// of bind_to_current_thread()); detach() hands ownership on, so the next check binds
// again (the pump thread stops and the main thread takes over the alerts).
// serial_checker: any thread, but one at a time; re-entry on the same thread is fine.
// PELMO_ASSERT_ON: the caller names the condition (running on an io_context).
//
// The checks are compiled in when PELMO_THREAD_CHECKS is defined (debug and
// sanitizer builds, for the whole tree at once) and print where the contract broke,
// then abort. Release builds keep empty members and no code. Every member of both
// checkers may be called from any thread.
#include <atomic>
#include <thread>

namespace pelmo::session {

// Prints "thread contract broken at file:line: what" and aborts.
[[noreturn]] void thread_contract_broken(const char* file, int line, const char* what);

#ifdef PELMO_THREAD_CHECKS

class thread_checker {
 public:
  // Binds now when `bind` is true, else on the first check.
  explicit thread_checker(bool bind = false) {
    if (bind) bind_to_current_thread();
  }
  bool called_on_valid_thread() const {
    std::thread::id none;
    const std::thread::id self = std::this_thread::get_id();
    return m_owner.compare_exchange_strong(none, self) || none == self;
  }
  void bind_to_current_thread() { m_owner.store(std::this_thread::get_id()); }
  void detach() { m_owner.store(std::thread::id()); }

 private:
  mutable std::atomic<std::thread::id> m_owner{std::thread::id()};
};

class serial_checker {
 public:
  // Held for the scope of one checked call.
  class scope {
   public:
    explicit scope(serial_checker& c) : m_checker(c) {
      std::thread::id none;
      const std::thread::id self = std::this_thread::get_id();
      m_outermost = c.m_owner.compare_exchange_strong(none, self);
      m_valid = m_outermost || none == self;
    }
    ~scope() {
      if (m_outermost) m_checker.m_owner.store(std::thread::id());
    }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;
    bool valid() const { return m_valid; }

   private:
    serial_checker& m_checker;
    bool m_outermost = false;
    bool m_valid = false;
  };

 private:
  std::atomic<std::thread::id> m_owner{std::thread::id()};
};

#define PELMO_THREAD_CHECK_CAT2(a, b) a##b
#define PELMO_THREAD_CHECK_CAT(a, b) PELMO_THREAD_CHECK_CAT2(a, b)
#define PELMO_ASSERT_ON(condition)                                                              \
  do {                                                                                          \
    if (!(condition)) ::pelmo::session::thread_contract_broken(__FILE__, __LINE__, #condition); \
  } while (false)
#define PELMO_ASSERT_THREAD(checker) PELMO_ASSERT_ON((checker).called_on_valid_thread())
#define PELMO_ASSERT_SERIAL(checker)                                                 \
  ::pelmo::session::serial_checker::scope PELMO_THREAD_CHECK_CAT(pelmo_serial_,      \
                                                                 __LINE__)(checker); \
  PELMO_ASSERT_ON(PELMO_THREAD_CHECK_CAT(pelmo_serial_, __LINE__).valid())

#else

class thread_checker {
 public:
  explicit thread_checker(bool = false) {}
  bool called_on_valid_thread() const { return true; }
  void bind_to_current_thread() {}
  void detach() {}
};

class serial_checker {};

// Unevaluated, so that what is checked still counts as used.
#define PELMO_ASSERT_ON(condition) ((void)sizeof(condition))
#define PELMO_ASSERT_THREAD(checker) ((void)sizeof(checker))
#define PELMO_ASSERT_SERIAL(checker) ((void)sizeof(checker))

#endif

}  // namespace pelmo::session
