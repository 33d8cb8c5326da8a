/*
 * Implements the background update task's state machine and its storage in the settings.
 * next_bg_task_state decides every state change, and the two record types read and write their
 * fields under fixed settings keys, with the state kept as text. bg_task_store holds one record
 * behind a mutex, and each change or move saves the whole record at once. change puts the state
 * back after its callback, so only move, and begin and clear which go through it, can change the
 * state. Until load is called, the store works on a default record.
 */
#include "update/bg_task_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace pelmo::update {

namespace {

// One table serves both directions. none maps to the empty string, so an empty or unrecognised
// stored text reads back as none.
constexpr std::pair<bg_task_state, const char*> state_names[] = {
    {bg_task_state::none, ""},
    {bg_task_state::downloading, "downloading"},
    {bg_task_state::verifying, "verifying"},
    {bg_task_state::ready, "ready"},
    {bg_task_state::seeding, "seeding"},
    {bg_task_state::failed, "failed"},
};

const char* state_name(bg_task_state state) {
  for (const auto& [value, name] : state_names)
    if (value == state) return name;
  return "";
}

bg_task_state state_of(const std::string& text) {
  for (const auto& [value, name] : state_names)
    if (text == name) return value;
  return bg_task_state::none;
}

// Settings give 64-bit numbers. Clamping turns an out-of-range value into the nearest 32-bit one,
// so 5000000000 becomes 2147483647 and -5000000000 becomes the 32-bit minimum, where a bare cast
// would wrap.
std::int32_t clamped_int(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Worked case: download_finished from downloading gives verifying, but from ready it gives
// nothing, so move returns false and saves nothing. task_added, metadata_received, failed and
// cleared give a state from any starting state.
std::optional<bg_task_state> next_bg_task_state(bg_task_state state, bg_task_event event) {
  using s = bg_task_state;
  using e = bg_task_event;
  switch (event) {
    case e::task_added:
    case e::metadata_received:
      return s::downloading;
    case e::not_newer:
      // These two events are ignored once the task is ready or seeding. From any other state,
      // including none and failed, they proceed.
      if (state == s::ready || state == s::seeding) return std::nullopt;
      return s::seeding;
    case e::download_finished:
      if (state == s::ready || state == s::seeding) return std::nullopt;
      return s::verifying;
    case e::recovery_needed:
      if (state == s::ready) return s::verifying;
      return std::nullopt;
    case e::staged:
      if (state == s::verifying) return s::ready;
      return std::nullopt;
    case e::failed:
      return s::failed;
    case e::cleared:
      return s::none;
  }
  // Reached only for a value outside the listed enumerators. The switch names every event, so it
  // needs no default.
  return std::nullopt;
}

// --- the records ----------------------------------------------------------------------

bg_task_record bg_task_record::load(const pelmo::storage::save_settings_interface& settings) {
  bg_task_record r;
  r.version = settings.get_str("bg_task_version", "");
  r.info_hash = settings.get_str("bg_task_info_hash", "");
  r.magnet = settings.get_str("bg_task_magnet", "");
  r.save_path = settings.get_str("bg_task_save_path", "");
  // A missing key falls back to the installer name, not to an empty string.
  r.expected_file =
      settings.get_str("bg_task_expected_file", bg_update_expected_file_name().c_str());
  r.state = state_of(settings.get_str("bg_task_state", ""));
  r.webseed_delay_seconds = clamped_int(settings.get_int("bg_task_webseed_delay_seconds", 300));
  // Kept at 64 bits and not clamped, unlike the two 32-bit fields.
  r.seed_started_at = settings.get_int("bg_task_seed_started_at", 0);
  r.rollout = clamped_int(settings.get_int("bg_task_rollout", 0));
  // Stored as an integer; any non-zero value reads as true.
  r.debug_show_in_ui = settings.get_int("bg_task_debug_show_in_ui", 0) != 0;
  return r;
}

// Writes every field, so a save fully replaces what the previous record left under these keys. The
// state is written as its text and the flag as 0 or 1.
void bg_task_record::save(pelmo::storage::save_settings_interface& settings) const {
  settings.set_str("bg_task_version", version);
  settings.set_str("bg_task_info_hash", info_hash);
  settings.set_str("bg_task_magnet", magnet);
  settings.set_str("bg_task_save_path", save_path);
  settings.set_str("bg_task_expected_file", expected_file);
  settings.set_str("bg_task_state", state_name(state));
  settings.set_int("bg_task_webseed_delay_seconds", webseed_delay_seconds);
  settings.set_int("bg_task_seed_started_at", seed_started_at);
  settings.set_int("bg_task_rollout", rollout);
  settings.set_int("bg_task_debug_show_in_ui", debug_show_in_ui ? 1 : 0);
}

bg_install_pending bg_install_pending::load(
    const pelmo::storage::save_settings_interface& settings) {
  bg_install_pending p;
  p.source = settings.get_str("bg_install_pending_source", "");
  p.version = settings.get_str("bg_install_pending_version", "");
  p.info_hash = settings.get_str("bg_install_pending_info_hash", "");
  p.started_at = settings.get_int("bg_install_pending_started_at", 0);
  return p;
}

void bg_install_pending::save(pelmo::storage::save_settings_interface& settings) const {
  settings.set_str("bg_install_pending_source", source);
  settings.set_str("bg_install_pending_version", version);
  settings.set_str("bg_install_pending_info_hash", info_hash);
  settings.set_int("bg_install_pending_started_at", started_at);
}

std::string bg_update_expected_file_name() { return "pelmo_installer.exe"; }

// --- the store ------------------------------------------------------------------------

void bg_task_store::load() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_record = bg_task_record::load(m_settings);
}

bg_task_record bg_task_store::get() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_record;
}

bool bg_task_store::is(const std::string& version, const std::string& info_hash,
                       bg_task_state state) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_record.version == version && m_record.info_hash == info_hash && m_record.state == state;
}

void bg_task_store::change(const std::function<void(bg_task_record&)>& change) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The state is kept before the callback and restored after it, so a callback that assigns a
  // state cannot get round next_bg_task_state.
  const bg_task_state state = m_record.state;
  change(m_record);
  m_record.state = state;
  m_record.save(m_settings);
}

bool bg_task_store::move(bg_task_event event, const std::function<void(bg_task_record&)>& also) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The next state comes from the record's state before `also` runs. Any state that `also` assigns
  // is then overwritten by the computed one.
  const auto next = next_bg_task_state(m_record.state, event);
  // An ignored event returns before `also` runs, so the record's other fields stay unchanged too.
  if (!next) return false;
  if (also) also(m_record);
  m_record.state = *next;
  m_record.save(m_settings);
  return true;
}

void bg_task_store::begin(bg_task_record task) {
  // task_added yields downloading from every state, so this move always succeeds. Whatever state
  // `task` carried is replaced.
  move(bg_task_event::task_added, [&](bg_task_record& r) { r = std::move(task); });
}

void bg_task_store::clear() {
  // cleared yields none from every state. The record becomes the default one, and its empty fields
  // are saved over the old values.
  move(bg_task_event::cleared, [](bg_task_record& r) { r = bg_task_record{}; });
}

}  // namespace pelmo::update
