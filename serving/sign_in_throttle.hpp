#pragma once
// Password guessing slowed down per guesser, so that nobody can keep another out.
// A loopback client is told by the local user owning its socket: its failures
// count against (its uid, the user name) and against its uid, whatever 127.x
// address it comes from, and never delay another uid's keys. Other clients (and a
// loopback client when the kernel cannot be asked) count against the user name,
// shared by all of them, and against their address. An attempt made while a key
// waits is refused unchecked and neither counts nor lengthens the wait, so the
// first attempt after it is checked: the owner who keeps trying gets in then, and
// a guesser gets one checked guess per wait. Names that are no user share one key
// per guesser, so made-up names cannot fill a throttle; a full one forgets no
// failure early (see login_throttle).
//
// Some attempts are no guess of anyone's and are refused unchecked and uncounted,
// as counting them would keep the user out: one whose loopback client socket is
// gone (or has no owner), as its client cannot read the answer anyway and the
// kernel would name uid 0; and, when the caller refuses them, one from a socket of
// this very process, from any address (asked of other clients only then).
//
// Threads: any; each throttle has its own lock, and nothing else changes.
#include <functional>
#include <string>

#include "serving/login_throttle.hpp"
#include "serving/permissions.hpp"
#include "serving/request_peer.hpp"

namespace pelmo::serving {

// Who signs in, as far as telling guessers apart goes.
struct sign_in_source {
  std::string address;  // the remote address as text
  // A loopback client's socket; asked only when a password is checked. Empty,
  // or `unknown`: the client is told by its address.
  std::function<session::socket_peer()> loopback_peer;
};

class sign_in_throttle {
 public:
  explicit sign_in_throttle(const throttle_limits& limits);
  sign_in_throttle(const sign_in_throttle&) = delete;
  sign_in_throttle& operator=(const sign_in_throttle&) = delete;

  // The set `check` gives for an attempt on `user` from `source` (`known`: the
  // name is a user's), unless the attempt is refused unchecked (see above); a
  // failure counts against the attempt's keys, a success clears the name's.
  const permissions_interface* attempt(const std::string& user, bool known,
                                       const sign_in_source& source, bool refuse_own_process,
                                       const std::function<const permissions_interface*()>& check);

  // Failures of loopback clients told by their uid; of every other client, by
  // the user name and by the address.
  const login_throttle& local_throttle() const { return m_local; }
  const login_throttle& name_throttle() const { return m_name; }
  const login_throttle& address_throttle() const { return m_address; }

 private:
  // Apart, so that neither the addresses nor another uid fill a table a key of
  // this uid or a user name needs: a uid has at most a key per user and two more,
  // the names at most one per user and one more.
  login_throttle m_local;
  login_throttle m_name;
  login_throttle m_address;
};

}  // namespace pelmo::serving
