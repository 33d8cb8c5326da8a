/*
 * Keeps single-use launch codes and the cookie-bound sessions they become, all under m_mutex. make
 * adds a code with an expiry, and pending checks a code without spending it. redeem spends a
 * matching code, reuses or issues a cookie and records a session of code and cookie. in_session
 * checks that pair and refreshes its last use. Both lists are pruned only when something is added,
 * so stale entries may linger, but every lookup checks the time itself.
 */
#include "serving/launch_codes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "session/hex.hpp"

namespace pelmo::serving {

std::string random_secret() {
  std::array<std::uint8_t, 16> bytes{};
  // std::random_device is used only when OpenSSL reports failure; either way the 16 bytes become
  // 32 hex digits.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rd() & 0xff);
  }
  return ::pelmo::session::to_hex(bytes.data(), bytes.size());
}

bool equal_secret(const std::string& given, const std::string& expected) {
  // Lengths are compared first and openly; only the contents go through the constant-time compare,
  // and a length mismatch returns at once.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string launch_codes::make() {
  std::lock_guard<std::mutex> lock(m_mutex);
  prune_pending_locked();
  // Pruning first leaves at most 31 codes, so after the push the list holds at most max_pending,
  // 32.
  m_pending.push_back({random_secret(), clock::now() + m_lifetime});
  return m_pending.back().code;
}

void launch_codes::set_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lifetime = lifetime;
}

void launch_codes::prune_pending_locked() {
  const auto now = clock::now();
  m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                 [&](const pending_code& c) { return c.expires <= now; }),
                  m_pending.end());
  // Room for the next one; the oldest go first.
  while (m_pending.size() >= max_pending) m_pending.erase(m_pending.begin());
}

void launch_codes::prune_sessions_locked() {
  const auto now = clock::now();
  m_sessions.erase(
      std::remove_if(m_sessions.begin(), m_sessions.end(),
                     [&](const session& s) { return now - s.last_used >= session_idle_limit; }),
      m_sessions.end());
  // Room for the next one; the least recently used goes first.
  while (m_sessions.size() >= max_sessions)
    m_sessions.erase(std::min_element(
        m_sessions.begin(), m_sessions.end(),
        [](const session& a, const session& b) { return a.last_used < b.last_used; }));
}

bool launch_codes::pending(const std::string& code) const {
  if (code.empty()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto now = clock::now();
  return std::any_of(m_pending.begin(), m_pending.end(), [&](const pending_code& c) {
    return equal_secret(code, c.code) && c.expires > now;
  });
}

std::string launch_codes::redeem(const std::string& code, const std::string& cookie) {
  if (code.empty()) return std::string();
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto now = clock::now();
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (!equal_secret(code, it->code)) continue;
    const bool expired = it->expires <= now;
    // Good for one redemption only.
    m_pending.erase(it);
    if (expired) return std::string();
    bool known = false;
    // Every issued cookie is compared without stopping at the first match, so the time taken does
    // not depend on where the match sits.
    for (const std::string& issued : m_cookies) known = known || equal_secret(cookie, issued);
    if (!known) {
      m_cookies.push_back(random_secret());
      // Only the newest max_sessions cookie values are recognized. An older cookie presented here
      // counts as unknown, and a new one is issued.
      if (m_cookies.size() > max_sessions) m_cookies.erase(m_cookies.begin());
    }
    prune_sessions_locked();
    m_sessions.push_back({code, known ? cookie : m_cookies.back(), now});
    return m_sessions.back().cookie;
  }
  return std::string();
}

bool launch_codes::in_session(const std::string& code, const std::string& cookie) {
  if (code.empty() || cookie.empty()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto now = clock::now();
  for (session& s : m_sessions) {
    if (!equal_secret(code, s.code) || !equal_secret(cookie, s.cookie)) continue;
    if (now - s.last_used >= session_idle_limit) return false;
    s.last_used = now;
    return true;
  }
  return false;
}

}  // namespace pelmo::serving
