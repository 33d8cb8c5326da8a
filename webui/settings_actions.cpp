// The settings actions of the web API: "getsettings" lists the engine's settings
// and our own keys with their access marks, "setsetting" changes any number of
// them, "list-dirs" reports the download folder and its free space. Our own keys
// are one table: web name, type, access rule, getter and setter.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include <libtorrent/settings_pack.hpp>

#include "engine/engine_setting_limits.hpp"
#include "serving/http_server.hpp"
#include "session/data_folder_rule.hpp"
#include "session/data_paths.hpp"
#include "session/system_info.hpp"
#include "session/utf_text.hpp"
#include "webui/marrowin_webui.hpp"
#include "webui/settings_table.hpp"

namespace pelmo::webui {

namespace {

constexpr int access_yes = 89;  // 'Y'
constexpr int access_no = 82;   // 'R'
constexpr int own_setting = -1;
constexpr int autoload_interval_on = 20;
// "messages" codes: a download folder we cannot write to, a language name with a
// path in it, a value refused before it reaches the engine or the store.
constexpr int folder_refused_code = 2;
constexpr int language_refused_code = 3;
constexpr int refused_value_code = 4;
constexpr int transport_bits_max = 15;

// The four transport switches of "qz.transp_disposition", by bit.
constexpr int transport_settings[] = {
    lt::settings_pack::enable_outgoing_tcp,
    lt::settings_pack::enable_outgoing_utp,
    lt::settings_pack::enable_incoming_tcp,
    lt::settings_pack::enable_incoming_utp,
};

nlohmann::json access_pair(bool allowed) {
  return nlohmann::json::array({"access", allowed ? access_yes : access_no});
}

nlohmann::json settings_entry(const std::string& name, int type, const std::string& value,
                              nlohmann::json access) {
  return nlohmann::json::array({name, type, value, std::move(access)});
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Secrets are shown only to users who may change them.
bool is_password_setting(int index) { return index == lt::settings_pack::proxy_password; }

bool all_transport(const pelmo::serving::permissions_interface* p, bool set) {
  for (int s : transport_settings)
    if (!(set ? p->allow_set_setting(s) : p->allow_get_setting(s))) return false;
  return true;
}

// Free bytes available to this process on the folder's volume; -1 when unknown.
std::int64_t disk_free_bytes(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// The users a part of a setting's access rule names.
enum class who {
  anyone,
  nobody,
  own_getters,  // who may read our own keys
  own_setters,  // who may change them
  stoppers,
  transport_getters,  // who may read all four transport switches
  transport_setters,
};

bool allows(who w, const pelmo::serving::permissions_interface* p) {
  switch (w) {
    case who::anyone:
      return true;
    case who::nobody:
      return false;
    case who::own_getters:
      return p->allow_get_setting(own_setting);
    case who::own_setters:
      return p->allow_set_setting(own_setting);
    case who::stoppers:
      return p->allow_stop();
    case who::transport_getters:
      return all_transport(p, false);
    case who::transport_setters:
      return all_transport(p, true);
  }
  return false;
}

// Who sees a setting in "getsettings", whose access mark says it may be changed,
// and whose "setsetting" changes it (others are ignored without a word).
struct access_rule {
  who lists;
  who marks;
  who sets;
  bool letter_mark;  // the web UI reads this one's mark as the letter, not its code
};

constexpr access_rule open_to_all{who::anyone, who::anyone, who::anyone, false};
constexpr access_rule shown_only{who::anyone, who::nobody, who::nobody, false};
constexpr access_rule owner_sets{who::anyone, who::own_setters, who::own_setters, false};
constexpr access_rule owner_sees_and_sets{who::own_getters, who::own_setters, who::own_setters,
                                          false};
constexpr access_rule owner_writes_unseen{who::nobody, who::nobody, who::own_setters, false};
constexpr access_rule stoppers_set{who::anyone, who::stoppers, who::stoppers, false};
constexpr access_rule transport_rule{who::transport_getters, who::transport_setters,
                                     who::transport_setters, false};
// Marked as the owner's, yet every user may change it: a preference of the web UI.
constexpr access_rule marked_owner_open{who::anyone, who::own_setters, who::anyone, false};
constexpr access_rule open_letter_mark{who::anyone, who::anyone, who::anyone, true};

nlohmann::json access_mark(const access_rule& rule,
                           const pelmo::serving::permissions_interface* p) {
  const bool allowed = allows(rule.marks, p);
  if (rule.letter_mark) return nlohmann::json::array({"access", allowed ? "Y" : "R"});
  return access_pair(allowed);
}

// What a refused or half-taken change answers with.
enum class set_result {
  done,
  refused,
  folder_not_writable,
  folder_in_data_folder,
  autoload_dir_is_data_folder,
  bad_language_name
};

// What our own settings read and write. For "getsettings" `pack` is the engine's
// current settings, for "setsetting" the changes the request will apply.
struct setting_context {
  lt::session& ses;
  lt::settings_pack& pack;
  pelmo::storage::save_settings_interface& store;
  pelmo::storage::auto_load& autoload;
  const pelmo::serving::http_server& server;
  const marrowin_webui& webui;

  std::int64_t stored_int(const char* key, std::int64_t def) const {
    return store.get_int(key, def);
  }
  std::string stored_str(const char* key, const std::string& def) const {
    return store.get_str(key, def.c_str());
  }
  bool stored_flag(const char* key, std::int64_t def) const { return stored_int(key, def) != 0; }
  set_result store_int(const char* key, std::int64_t v) const {
    store.set_int(key, v);
    return set_result::done;
  }
  set_result store_str(const char* key, const std::string& v) const {
    store.set_str(key, v);
    return set_result::done;
  }
  set_result store_flag(const char* key, const std::string& value) const {
    return store_int(key, web_value_as_bool(value) ? 1 : 0);
  }
};

using setting_getter = std::string (*)(const setting_context&);
using setting_setter = set_result (*)(setting_context&, const std::string& value);

// One of our own settings: not the engine's, or the engine's under a shape of
// its own.
struct own_setting_entry {
  const char* web_name;
  int type;  // 0 integer, 1 boolean, 2 text
  access_rule access;
  setting_getter get;  // null: never listed
  setting_setter set;  // null: read-only ("setsetting" treats the name as unknown)
};

// In "getsettings" order, after the engine's settings.
const own_setting_entry own_settings[] = {
    {"torrents_start_stopped", 1, stoppers_set,
     [](const setting_context& c) -> std::string {
       return bool_text(c.stored_int("start_paused", 0) == 1);
     },
     [](setting_context& c, const std::string& v) { return c.store_flag("start_paused", v); }},
    {"dir_autoload", 2, owner_sets,
     [](const setting_context& c) -> std::string { return c.autoload.dir(); },
     [](setting_context& c, const std::string& v) {
       // Torrent files loaded from it are deleted: never the data folder itself (a
       // folder in it, as the default one, is the user's to fill).
       if (pelmo::session::is_data_folder(v)) return set_result::autoload_dir_is_data_folder;
       c.autoload.set_dir(v);
       return set_result::done;
     }},
    {"dir_autoload_flag", 1, owner_sets,
     [](const setting_context& c) -> std::string { return bool_text(c.autoload.interval() != 0); },
     [](setting_context& c, const std::string& v) {
       c.autoload.set_interval(web_value_as_bool(v) ? autoload_interval_on : 0);
       return set_result::done;
     }},
    {"qz.transp_disposition", 0, transport_rule,
     [](const setting_context& c) -> std::string {
       int v = 0;
       for (int bit = 0; bit < 4; ++bit)
         if (c.pack.get_bool(transport_settings[bit])) v |= 1 << bit;
       return std::to_string(v);
     },
     [](setting_context& c, const std::string& value) {
       const std::optional<std::int64_t> v = strict_web_int(value);
       if (!v || *v < 0 || *v > transport_bits_max) return set_result::refused;
       for (int bit = 0; bit < 4; ++bit) c.pack.set_bool(transport_settings[bit], (*v >> bit) & 1);
       return set_result::done;
     }},
    {"dir_active_download", 2, owner_sees_and_sets,
     [](const setting_context& c) -> std::string { return c.stored_str("save_path", "."); },
     [](setting_context& c, const std::string& v) {
       if (!pelmo::session::folder_is_writable(v)) return set_result::folder_not_writable;
       if (pelmo::session::inside_data_folder(v)) return set_result::folder_in_data_folder;
       return c.store_str("save_path", v);
     }},
    {"bind_port", 0, owner_sees_and_sets,
     [](const setting_context& c) -> std::string { return std::to_string(c.ses.listen_port()); },
     [](setting_context& c, const std::string& value) {
       const std::optional<std::int64_t> port = strict_web_int(value);
       // A port outside 0..65535 would make a listen address the engine rejects.
       if (!port || *port < 0 || *port > 65535) return set_result::refused;
       c.pack.set_str(lt::settings_pack::listen_interfaces,
                      c.webui.bind_port_address() + ":" + std::to_string(*port));
       return c.store_int("listen_port", *port);
     }},
    {"gui.default_del_action", 0, marked_owner_open,
     [](const setting_context& c) -> std::string {
       return std::to_string(c.stored_int("default_del_action", 0));
     },
     [](setting_context& c, const std::string& value) {
       // The range an integer setting without bounds of its own takes.
       const std::optional<std::int64_t> v = strict_web_int(value);
       if (!v || *v < 0 || *v > INT_MAX) return set_result::refused;
       return c.store_int("default_del_action", *v);
     }},
    {"webui.cookie", 2, open_to_all,
     [](const setting_context& c) -> std::string { return c.stored_str("mw_webui_cookie", "{}"); },
     [](setting_context& c, const std::string& v) { return c.store_str("mw_webui_cookie", v); }},
    {"language", 2, open_to_all,
     [](const setting_context& c) -> std::string {
       return c.stored_str("language", pelmo::session::system_ui_language());
     },
     [](setting_context& c, const std::string& v) {
       if (v.find_first_of("\\/") != std::string::npos) return set_result::bad_language_name;
       return c.store_str("language", v);
     }},
    {"webui.enable_listen", 1, shown_only,
     [](const setting_context&) -> std::string { return "true"; }, nullptr},
    {"webui.enable_guest", 1, shown_only,
     [](const setting_context&) -> std::string { return "false"; }, nullptr},
    {"webui.port", 0, shown_only,
     [](const setting_context& c) -> std::string { return std::to_string(c.server.first_port()); },
     nullptr},
    {"cache.override", 1, shown_only, [](const setting_context&) -> std::string { return "true"; },
     nullptr},
    {"webui.dravis_enable", 1, shown_only,
     [](const setting_context&) -> std::string { return "false"; }, nullptr},
    // What runs at login and who may reach us from afar: only for users who may set.
    {"autostart", 1, owner_sets,
     [](const setting_context& c) -> std::string {
       return bool_text(c.stored_flag("autostart", 0));
     },
     [](setting_context& c, const std::string& v) { return c.store_flag("autostart", v); }},
    {"webvui.add_torrent_new_tab", 1, open_letter_mark,
     [](const setting_context& c) -> std::string {
       return bool_text(c.stored_flag("add_torrent_new_tab", 1));
     },
     [](setting_context& c, const std::string& v) {
       return c.store_flag("add_torrent_new_tab", v);
     }},
    {"webui.dravis_username", 2, owner_sets,
     [](const setting_context& c) -> std::string {
       return c.stored_str("webui.dravis_username", "");
     },
     [](setting_context& c, const std::string& v) {
       // Sent to the relay, in a header and a query, as the link's user name.
       if (!pelmo::engine::free_of_control_characters(v)) return set_result::refused;
       return c.store_str("webui.dravis_username", v);
     }},
    {"webui.dravis_password", 2, owner_writes_unseen, nullptr,
     [](setting_context& c, const std::string& v) {
       return c.store_str("webui.dravis_password", v);
     }},
    {"wallet.enable", 1, owner_sets,
     [](const setting_context& c) -> std::string {
       return bool_text(c.stored_flag("wallet.enable", 1));
     },
     [](setting_context& c, const std::string& v) { return c.store_flag("wallet.enable", v); }},
    {"wallet.failed", 1, shown_only,
     [](const setting_context& c) -> std::string { return bool_text(c.webui.wallet_failed()); },
     nullptr},
    {"wallet.webui_port", 0, shown_only,
     [](const setting_context& c) -> std::string {
       return std::to_string(c.webui.wallet_webui_port());
     },
     nullptr},
    {"gui.show_add_torrent_dialog", 1, open_to_all,
     [](const setting_context& c) -> std::string {
       return bool_text(c.stored_flag("gui.show_add_torrent_dialog", 1));
     },
     [](setting_context& c, const std::string& v) {
       return c.store_flag("gui.show_add_torrent_dialog", v);
     }},
};

// The entry "setsetting" changes under `name`; null for the engine's settings
// and our read-only ones.
const own_setting_entry* settable_own_setting(const std::string& name) {
  for (const own_setting_entry& s : own_settings)
    if (s.set && name == s.web_name) return &s;
  return nullptr;
}

}  // namespace

void marrowin_webui::get_settings(webui_reply& reply, const char*,
                                  const pelmo::serving::permissions_interface* p) {
  lt::settings_pack pack = m_ses.get_settings();
  nlohmann::json settings = nlohmann::json::array();

  auto add_engine = [&](int index) {
    if (!p->allow_get_setting(index)) return;
    const bool may_set = p->allow_set_setting(index);
    std::string value = web_setting_value(pack, index);
    if (is_password_setting(index) && !may_set) value.clear();
    settings.push_back(settings_entry(web_setting_name(index), web_setting_type(index), value,
                                      access_pair(may_set)));
  };
  for (int i = 0; i < lt::settings_pack::num_string_settings; ++i)
    add_engine(lt::settings_pack::string_type_base + i);
  for (int i = 0; i < lt::settings_pack::num_bool_settings; ++i)
    add_engine(lt::settings_pack::bool_type_base + i);
  for (int i = 0; i < lt::settings_pack::num_int_settings; ++i)
    add_engine(lt::settings_pack::int_type_base + i);

  const setting_context context{m_ses, pack, m_settings, m_autoload, m_server, *this};
  for (const own_setting_entry& s : own_settings) {
    if (!s.get || !allows(s.access.lists, p)) continue;
    settings.push_back(
        settings_entry(s.web_name, s.type, s.get(context), access_mark(s.access, p)));
  }
  reply["settings"] = std::move(settings);
}

void marrowin_webui::set_settings(webui_reply& reply, const char* query,
                                  const pelmo::serving::permissions_interface* p) {
  lt::settings_pack pack;
  auto add_message = [&reply](nlohmann::json message) {
    if (!reply.contains("messages")) reply["messages"] = nlohmann::json::array();
    reply["messages"].push_back(std::move(message));
  };
  // Names the value of a refused pair; the request's other pairs still count.
  auto refuse = [&](const std::string& name) {
    add_message({{"code", refused_value_code}, {"name", valid_utf8_or_replaced(name)}});
  };
  setting_context context{m_ses, pack, m_settings, m_autoload, m_server, *this};
  // What "getsettings" shows now: a value given back as shown is never refused (a
  // client saves a settings page as it found it).
  std::optional<lt::settings_pack> current;
  const auto shown_pack = [&]() -> lt::settings_pack& {
    if (!current) current = m_ses.get_settings();
    return *current;
  };

  for (const setting_pair& pair : parse_setting_pairs(query)) {
    if (!pair.decoded) continue;
    const std::string& name = pair.name;
    const std::string& value = pair.value;
    // Stored texts are answered as JSON to every user later: only valid UTF-8.
    if (!pelmo::engine::acceptable_text(value)) {
      refuse(name);
      continue;
    }
    if (const own_setting_entry* s = settable_own_setting(name)) {
      if (!allows(s->access.sets, p)) continue;
      if (s->get) {
        const setting_context shown{m_ses, shown_pack(), m_settings, m_autoload, m_server, *this};
        if (s->get(shown) == value) {
          // Still written and its change hook run: setting it again is how a user
          // repairs what the hook made (a deleted log-on entry). The engine holds
          // the value already; a conversion back could only move it.
          lt::settings_pack engine_holds_it;
          setting_context again{m_ses, engine_holds_it, m_settings, m_autoload, m_server, *this};
          s->set(again, value);
          continue;
        }
      }
      switch (s->set(context, value)) {
        case set_result::done:
          break;
        case set_result::refused:
          refuse(name);
          break;
        case set_result::folder_not_writable:
          add_message({{"code", folder_refused_code}});
          break;
        case set_result::folder_in_data_folder:
          add_message({{"code", folder_refused_code},
                       {"message", pelmo::session::save_path_in_data_folder_message}});
          break;
        case set_result::autoload_dir_is_data_folder:
          add_message({{"code", folder_refused_code},
                       {"message", pelmo::session::autoload_dir_is_data_folder_message}});
          break;
        case set_result::bad_language_name:
          add_message({{"code", language_refused_code}});
          break;
      }
      continue;
    }
    const int index = engine_index_of_web_name(name);
    if (index < 0) {
      if (m_logger) m_logger->warn("unknown setting: {}", pelmo::session::printable_log_text(name));
      continue;
    }
    if (!p->allow_set_setting(index) || web_setting_value(shown_pack(), index) == value) continue;
    if (!set_web_setting(pack, index, value)) refuse(name);
  }

  m_ses.apply_settings(std::move(pack));
  lt::error_code ec;
  m_settings.save(ec);
  // The changes hold in memory and the store keeps retrying the save; the user
  // must not believe they are on disk already.
  if (ec) reply["message"] = "settings could not be saved: " + ec.message();
}

void marrowin_webui::list_download_dirs(webui_reply& reply, const char*,
                                        const pelmo::serving::permissions_interface*) {
  const std::string path = m_settings.get_str("save_path", ".");
  const std::int64_t free_mib = disk_free_bytes(path) / 1024 / 1024;
  reply["download-dirs"] = nlohmann::json::array(
      {nlohmann::json::array({"path", path}), nlohmann::json::array({"available", free_mib})});
}

}  // namespace pelmo::webui
