/*
 * Throttles sign-in attempts. attempt() may first ask whose socket the client is, then picks two
 * keys and runs the check only when both throttles admit the attempt, then records the result. A
 * client told by its uid uses m_local for both keys. Any other client uses m_name for the name key
 * and m_address for the address key.
 */
#include "serving/sign_in_throttle.hpp"

#include <optional>

#include "session/socket_address.hpp"
#include "session/socket_owner.hpp"

namespace pelmo::serving {

sign_in_throttle::sign_in_throttle(const throttle_limits& limits)
    : m_local(limits), m_name(limits), m_address(limits) {}

const permissions_interface* sign_in_throttle::attempt(
    const std::string& user, bool known, const sign_in_source& source, bool refuse_own_process,
    const std::function<const permissions_interface*()>& check) {
  std::optional<uid_t> uid;
  // Of another address only this process's own sockets are told, and asked
  // only when they are refused.
  const bool loopback = session::is_loopback_address(source.address.c_str());
  // A this-process peer is refused only when the caller asks for that. `none` is refused unchecked
  // and uncounted. `unknown` leaves uid empty, so the address keys are used.
  if (source.loopback_peer && (loopback || refuse_own_process)) {
    const session::socket_peer peer = session::client_peer(source.loopback_peer(), source.address);
    switch (peer.what) {
      case session::socket_peer::kind::this_process:
        if (refuse_own_process) return nullptr;
        uid = peer.uid;
        break;
      case session::socket_peer::kind::owned:
        uid = peer.uid;
        break;
      case session::socket_peer::kind::none:
        return nullptr;
      case session::socket_peer::kind::unknown:
        break;
    }
  }
  const std::string guesser = uid ? "uid " + std::to_string(*uid) : "from " + source.address;
  const std::string name = known ? "user " + user : "no such user";
  struct counted_key {
    login_throttle& throttle;
    std::string key;
  };
  // The name's key first: a success clears it.
  const counted_key keys[] = {
      uid ? counted_key{m_local, guesser + " " + name} : counted_key{m_name, name},
      {uid ? m_local : m_address, guesser}};
  // When the first throttle refuses, the function returns before the second is asked, and neither
  // throttle counts the attempt.
  for (const counted_key& k : keys) {
    if (!k.throttle.admit({k.key})) return nullptr;
  }
  const permissions_interface* set = check();
  if (set != nullptr) {
    // Only the name's key is cleared; the guesser's key keeps its failures.
    keys[0].throttle.succeeded(keys[0].key);
  } else {
    for (const counted_key& k : keys) k.throttle.failed({k.key});
  }
  return set;
}

}  // namespace pelmo::serving
