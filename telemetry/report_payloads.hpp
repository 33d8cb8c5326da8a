#pragma once
// One report request each: its URL, method, body and kind. Three kinds: the
// nubel ping (a JSON event), the analytics form (a form-encoded event) and the
// legacy check ping (a GET with a query). Made and filled by the analytics reporter under its
// mutex; a payload is used by one thread at a time. The nubel client id shared by all nubel pings
// is process-wide and read and written only under the reporter's mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "session/thread_checker.hpp"

namespace pelmo::telemetry {

using form_fields = std::map<std::string, std::string>;

class http_report_payload {
 public:
  virtual ~http_report_payload() = default;
  virtual const std::string& body() = 0;
  virtual const std::string& url() const = 0;
  virtual const char* kind_name() const = 0;
  virtual bool is_ga() const { return false; }
  virtual const char* method() const = 0;
  // What goes on the wire: the body for POST, nothing for GET.
  virtual std::string request_body() { return body(); }
  virtual void set_client_id(const std::string& id) = 0;

 protected:
  pelmo::session::serial_checker m_user;  // one thread at a time
};

// The legacy check ping's periodic context: fixed when the ping is scheduled.
struct http_report_user_context {
  std::string installation_id;
  std::string local_id;
  std::string channel;
};

class ga_payload final : public http_report_payload {
 public:
  ga_payload(const std::string& client_id, unsigned sample_percent, bool interactive,
             const std::string& category, const std::string& action, const std::string& label,
             bool value, const std::string& channel);
  const std::string& body() override { return m_body; }
  const std::string& url() const override { return m_url; }
  const char* kind_name() const override { return "GA"; }
  const char* method() const override { return "POST"; }
  bool is_ga() const override { return true; }
  void set_client_id(const std::string& id) override;

 private:
  form_fields m_fields;
  std::string m_body;
  std::string m_url;
};

class nubel_ping_payload final : public http_report_payload {
 public:
  nubel_ping_payload(const std::string& event_name, nlohmann::json extra, int product);
  const std::string& body() override;
  const std::string& url() const override { return m_url; }
  const char* kind_name() const override { return "nubel"; }
  const char* method() const override { return "POST"; }
  void set_client_id(const std::string& id) override;

 private:
  void build_body();

  std::string m_event_name;
  nlohmann::json m_extra;
  std::int64_t m_created;
  std::string m_body;
  std::string m_url;
  bool m_body_built = false;
};

class cfu_legacy_payload final : public http_report_payload {
 public:
  cfu_legacy_payload(const std::string& installation_id, const std::string& local_id,
                     const std::string& channel);
  const std::string& body() override { return m_query; }
  const std::string& url() const override { return m_url; }
  const char* kind_name() const override { return "CFU"; }
  const char* method() const override { return "GET"; }
  std::string request_body() override { return std::string(); }
  void set_client_id(const std::string& id) override;

 private:
  void rebuild();

  form_fields m_fields;
  std::string m_query;
  std::string m_url;
};

std::unique_ptr<http_report_payload> make_periodic_cfu_payload(
    const boost::system::error_code& ec, const http_report_user_context& context);

// Every form key and value is percent-encoded, so no text can add fields.
// "k=v&k=v" for the fields with a non-empty value, in key order.
std::string encode_form_fields(const form_fields& fields);
// The same, starting with "?"; empty when every value is empty.
std::string encode_query(const form_fields& fields);
// The pairs after each "&" or "?" (the text before the first is not a pair),
// values percent-decoded; a later key wins.
form_fields parse_form(const std::string& text);

// The kernel release's "major.minor"; cached.
std::string os_version_short();
// The machine's architecture as the kernel names it; cached.
std::string os_arch_name();

// The version 1.6.0.6605 packed as major*2^25 + minor*2^21 + patch*2^17 + build.
std::int64_t packed_client_version();
std::int64_t client_build_number();

// The process-wide nubel client id (tests reset it).
void set_nubel_client_id(const std::string& id);
std::string nubel_client_id();

}  // namespace pelmo::telemetry
