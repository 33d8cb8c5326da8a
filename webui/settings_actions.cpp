// The settings actions of the web API: "getsettings" lists the engine's settings
// and our own keys with their access marks, "setsetting" changes any number of
// them, "list-dirs" reports the download folder and its free space.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <libtorrent/settings_pack.hpp>

#include "session/engine_setting_limits.hpp"
#include "session/system_info.hpp"
#include "webui/http_server.hpp"
#include "webui/marrowin_webui.hpp"
#include "webui/settings_table.hpp"
#include "webui/webui_query.hpp"

namespace libtorrent {

namespace {

constexpr int access_yes = 89;  // 'Y'
constexpr int access_no = 82;   // 'R'
constexpr int own_setting = -1;
constexpr int autoload_interval_on = 20;
// "messages" code of a value refused before it reaches the engine or the store.
constexpr int refused_value_code = 4;
constexpr int transport_bits_max = 15;

// The four transport switches of "qz.transp_disposition", by bit.
constexpr int transport_settings[] = {
    settings_pack::enable_outgoing_tcp,
    settings_pack::enable_outgoing_utp,
    settings_pack::enable_incoming_tcp,
    settings_pack::enable_incoming_utp,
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
bool is_password_setting(int index) { return index == settings_pack::proxy_password; }

bool all_transport(const permissions_interface* p, bool set) {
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

}  // namespace

void marrowin_webui::get_settings(webui_reply& reply, const char*, const permissions_interface* p) {
  const settings_pack pack = m_ses.get_settings();
  nlohmann::json settings = nlohmann::json::array();

  auto add_engine = [&](int index) {
    if (!p->allow_get_setting(index)) return;
    const bool may_set = p->allow_set_setting(index);
    std::string value = web_setting_value(pack, index);
    if (is_password_setting(index) && !may_set) value.clear();
    settings.push_back(settings_entry(web_setting_name(index), web_setting_type(index), value,
                                      access_pair(may_set)));
  };
  for (int i = 0; i < settings_pack::num_string_settings; ++i)
    add_engine(settings_pack::string_type_base + i);
  for (int i = 0; i < settings_pack::num_bool_settings; ++i)
    add_engine(settings_pack::bool_type_base + i);
  for (int i = 0; i < settings_pack::num_int_settings; ++i)
    add_engine(settings_pack::int_type_base + i);

  auto store_int = [&](const char* key, std::int64_t def) {
    return m_settings ? m_settings->get_int(key, def) : def;
  };
  auto store_str = [&](const char* key, const std::string& def) {
    return m_settings ? m_settings->get_str(key, def.c_str()) : def;
  };
  const bool get_own = p->allow_get_setting(own_setting);
  const bool set_own = p->allow_set_setting(own_setting);

  settings.push_back(settings_entry("torrents_start_stopped", 1,
                                    bool_text(store_int("start_paused", 0) == 1),
                                    access_pair(p->allow_stop())));
  if (m_autoload) {
    settings.push_back(settings_entry("dir_autoload", 2, m_autoload->dir(), access_pair(set_own)));
    settings.push_back(settings_entry(
        "dir_autoload_flag", 1, bool_text(m_autoload->interval() != 0), access_pair(set_own)));
  }
  if (all_transport(p, false)) {
    int v = 0;
    for (int bit = 0; bit < 4; ++bit)
      if (pack.get_bool(transport_settings[bit])) v |= 1 << bit;
    settings.push_back(settings_entry("qz.transp_disposition", 0, std::to_string(v),
                                      access_pair(all_transport(p, true))));
  }
  if (get_own) {
    settings.push_back(settings_entry("dir_active_download", 2, store_str("save_path", "."),
                                      access_pair(set_own)));
    settings.push_back(
        settings_entry("bind_port", 0, std::to_string(m_ses.listen_port()), access_pair(set_own)));
  }
  settings.push_back(settings_entry("gui.default_del_action", 0,
                                    std::to_string(store_int("default_del_action", 0)),
                                    access_pair(set_own)));
  settings.push_back(
      settings_entry("webui.cookie", 2, store_str("mw_webui_cookie", "{}"), access_pair(true)));
  settings.push_back(settings_entry("language", 2, store_str("language", system_ui_language()),
                                    access_pair(true)));
  settings.push_back(settings_entry("webui.enable_listen", 1, "true", access_pair(false)));
  settings.push_back(settings_entry("webui.enable_guest", 1, "false", access_pair(false)));
  const http_server* server = m_server.load();
  settings.push_back(settings_entry(
      "webui.port", 0, std::to_string(server ? server->first_port() : 0), access_pair(false)));
  settings.push_back(settings_entry("cache.override", 1, "true", access_pair(false)));
  settings.push_back(settings_entry("webui.dravis_enable", 1, "false", access_pair(false)));
  // What runs at login and who may reach us from afar: only for users who may set.
  settings.push_back(settings_entry("autostart", 1, bool_text(store_int("autostart", 0) != 0),
                                    access_pair(set_own)));
  settings.push_back(settings_entry("webvui.add_torrent_new_tab", 1,
                                    bool_text(store_int("add_torrent_new_tab", 1) != 0),
                                    nlohmann::json::array({"access", "Y"})));
  settings.push_back(settings_entry("webui.dravis_username", 2,
                                    store_str("webui.dravis_username", ""), access_pair(set_own)));
  settings.push_back(settings_entry(
      "wallet.enable", 1, bool_text(store_int("wallet.enable", 1) != 0), access_pair(set_own)));
  settings.push_back(
      settings_entry("wallet.failed", 1, bool_text(wallet_failed()), access_pair(false)));
  settings.push_back(settings_entry("wallet.webui_port", 0, std::to_string(wallet_webui_port()),
                                    access_pair(false)));
  settings.push_back(settings_entry("gui.show_add_torrent_dialog", 1,
                                    bool_text(store_int("gui.show_add_torrent_dialog", 1) != 0),
                                    access_pair(true)));
  reply["settings"] = std::move(settings);
}

void marrowin_webui::set_settings(webui_reply& reply, const char* query,
                                  const permissions_interface* p) {
  settings_pack pack;
  auto add_message = [&reply](int code) {
    if (!reply.contains("messages")) reply["messages"] = nlohmann::json::array();
    reply["messages"].push_back({{"code", code}});
  };
  auto set_int = [this](const char* key, std::int64_t v) {
    if (m_settings) m_settings->set_int(key, v);
  };
  auto set_str = [this](const char* key, const std::string& v) {
    if (m_settings) m_settings->set_str(key, v);
  };
  // Names the value of a refused pair; the request's other pairs still count.
  auto refuse = [&reply](const std::string& name) {
    if (!reply.contains("messages")) reply["messages"] = nlohmann::json::array();
    reply["messages"].push_back(
        {{"code", refused_value_code}, {"name", valid_utf8_or_replaced(name)}});
  };
  const bool set_own = p->allow_set_setting(own_setting);

  for (const setting_pair& pair : parse_setting_pairs(query)) {
    if (!pair.decoded) continue;
    const std::string& name = pair.name;
    const std::string& value = pair.value;
    // Stored texts are answered as JSON to every user later: only valid UTF-8.
    if (!acceptable_text(value)) {
      refuse(name);
      continue;
    }
    const bool flag = web_value_as_bool(value);

    if (name == "webui.cookie") {
      set_str("mw_webui_cookie", value);
    } else if (name == "autostart") {
      if (set_own) set_int("autostart", flag ? 1 : 0);
    } else if (name == "bind_port") {
      if (!set_own) continue;
      const std::optional<std::int64_t> port = strict_web_int(value);
      // A port outside 0..65535 would make a listen address the engine rejects.
      if (!port || *port < 0 || *port > 65535) {
        refuse(name);
        continue;
      }
      pack.set_str(settings_pack::listen_interfaces, "0.0.0.0:" + std::to_string(*port));
      set_int("listen_port", *port);
    } else if (name == "qz.transp_disposition") {
      if (!all_transport(p, true)) continue;
      const std::optional<std::int64_t> v = strict_web_int(value);
      if (!v || *v < 0 || *v > transport_bits_max) {
        refuse(name);
        continue;
      }
      for (int bit = 0; bit < 4; ++bit) pack.set_bool(transport_settings[bit], (*v >> bit) & 1);
    } else if (const web_setting_rename* r = rename_by_web_name(name)) {
      if (p->allow_set_setting(r->engine_index) && !set_web_setting(pack, r->engine_index, value))
        refuse(name);
    } else if (name == "torrents_start_stopped") {
      if (p->allow_stop()) set_int("start_paused", flag ? 1 : 0);
    } else if (name == "dir_autoload") {
      if (m_autoload && set_own) m_autoload->set_dir(value);
    } else if (name == "dir_autoload_flag") {
      if (m_autoload && set_own) m_autoload->set_interval(flag ? autoload_interval_on : 0);
    } else if (name == "dir_active_download") {
      if (!set_own) continue;
      if (folder_is_writable(value))
        set_str("save_path", value);
      else
        add_message(2);
    } else if (name == "gui.default_del_action") {
      set_int("default_del_action", leading_int(value));
    } else if (name == "webvui.add_torrent_new_tab") {
      set_int("add_torrent_new_tab", flag ? 1 : 0);
    } else if (name == "language") {
      if (value.find_first_of("\\/") == std::string::npos)
        set_str("language", value);
      else
        add_message(3);
    } else if (name == "webui.dravis_username") {
      if (set_own) set_str("webui.dravis_username", value);
    } else if (name == "webui.dravis_password") {
      if (set_own) set_str("webui.dravis_password", value);
    } else if (name == "wallet.enable") {
      if (set_own) set_int("wallet.enable", flag ? 1 : 0);
    } else if (name == "gui.show_add_torrent_dialog") {
      set_int("gui.show_add_torrent_dialog", flag ? 1 : 0);
    } else {
      const int index = engine_setting_index(name);
      if (index < 0) {
        std::fprintf(stderr, "unknown setting: %s\n", name.c_str());
        continue;
      }
      if (p->allow_set_setting(index) && !set_web_setting(pack, index, value)) refuse(name);
    }
  }

  m_ses.apply_settings(std::move(pack));
  if (m_settings) {
    error_code ec;
    m_settings->save(ec);
    // The changes hold in memory and the store keeps retrying the save; the user
    // must not believe they are on disk already.
    if (ec) reply["message"] = "settings could not be saved: " + ec.message();
  }
}

void marrowin_webui::list_download_dirs(webui_reply& reply, const char*,
                                        const permissions_interface*) {
  const std::string path = m_settings ? m_settings->get_str("save_path", ".") : std::string(".");
  const std::int64_t free_mib = disk_free_bytes(path) / 1024 / 1024;
  reply["download-dirs"] = nlohmann::json::array(
      {nlohmann::json::array({"path", path}), nlohmann::json::array({"available", free_mib})});
}

}  // namespace libtorrent
