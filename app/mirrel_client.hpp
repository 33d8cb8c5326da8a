#pragma once
// Asks the profile service which web UI entry this installation uses: one POST
// of the request body to "<profile service>/api/v1/context/fetch", answered
// within 4 s, no redirects, at most 64 KiB. Every failure gives the empty profile.
//
// Threads: fetch() and close() may be called on any thread (the entry policy
// calls them under its own mutex); the request itself lives on the network
// context, where the completion runs. The client takes no lock: its network
// state is touched only on the context's thread. After close() a completion may
// still arrive; its owner ignores it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app/mirrel_profile.hpp"

namespace pelmo::app {

class mirrel_client {
 public:
  using completion = std::function<void(mirrel_profile)>;

  // `service_base` is scheme, host and optional port ("https://host").
  mirrel_client(boost::asio::io_context& ios, std::string service_base,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(4));
  ~mirrel_client();
  mirrel_client(const mirrel_client&) = delete;
  mirrel_client& operator=(const mirrel_client&) = delete;

  void fetch(const std::string& device_id, const std::string& region, completion done);
  void close();

 private:
  struct network;
  boost::asio::io_context& m_ios;
  std::string m_url;
  std::chrono::steady_clock::duration m_timeout;
  std::shared_ptr<network> m_network;
};

}  // namespace pelmo::app
