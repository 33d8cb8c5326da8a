#pragma once
// Typed alert handlers of one observer: each handler is registered with the alert
// type it takes, so the observer subscribes to exactly the types it handles and
// its handle_alert neither switches on numbers nor casts by hand:
//
//   m_alerts.on<lt::torrent_finished_alert>([this](const auto& a) { ... });
//   dispatcher.subscribe(this, m_alerts);
//   void handle_alert(const lt::alert* a) override { m_alerts.handle(a); }
//
// Filled by the owner before it subscribes (on the thread that builds it) and only
// read afterwards, by the thread that dispatches alerts.
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include <libtorrent/alert.hpp>

#include "engine/alert_mask.hpp"

namespace pelmo::engine {

class alert_handlers {
 public:
  // A handler returns void or bool; handle() hands back false for a handler's false.
  using handler = std::function<bool(const lt::alert&)>;

  // Registers `fn` for alerts of type Alert, called with a `const Alert&`. A second
  // handler for the same type replaces the first and keeps its place.
  template <typename Alert, typename Fn>
  void on(Fn fn) {
    // An alert outside the host's mask would never come (alerts without a
    // category are posted on request, whatever the mask).
    static_assert(
        Alert::static_category == lt::alert_category_t{} ||
            (Alert::static_category & subscribed_alert_categories) != lt::alert_category_t{},
        "the host's alert mask leaves out this alert's categories");
    add(Alert::alert_type, typed<Alert>(std::move(fn)));
  }

  // The same for the alerts named only by number (engine/alert_numbers.hpp): `fn`
  // gets the plain alert.
  template <typename Fn>
  void on_number(int type, Fn fn) {
    add(type, typed<lt::alert>(std::move(fn)));
  }

  // Runs the handler of the alert's type; false when there is none or it said false.
  bool handle(const lt::alert* a) const;

  // The registered types in registration order, for the subscription.
  const std::vector<int>& types() const { return m_types; }

 private:
  template <typename Alert, typename Fn>
  static handler typed(Fn fn) {
    return [fn = std::move(fn)](const lt::alert& a) {
      const auto& alert = static_cast<const Alert&>(a);
      if constexpr (std::is_void_v<std::invoke_result_t<const Fn&, const Alert&>>) {
        fn(alert);
        return true;
      } else {
        return static_cast<bool>(fn(alert));
      }
    };
  }
  void add(int type, handler fn);

  std::vector<int> m_types;
  std::vector<handler> m_by_type;  // indexed by type number
};

}  // namespace pelmo::engine
