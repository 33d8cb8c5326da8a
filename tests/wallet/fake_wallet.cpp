// A stand-in for the wallet process, driven by the file "fake_wallet.script" in
// its start folder, one command a line:
//   connect            connect to 127.0.0.1 at the port given as argument 1
//   expect METHOD      read messages until one with that "method" arrives
//   send HEX           send one frame whose body is these bytes
//   raw HEX            write these bytes as they are
//   waitfile NAME      wait (at most 20 s) until NAME exists in the start folder
//   wait_eof           read until the host closes the link
//   close              close the link
//   print TEXT         write TEXT and a newline on standard output
//   sleep MS
//   exit CODE
// It writes its arguments, one a line, to "args.txt" (appending, one block per
// start, after a line "start") and every message it receives, one a line, to
// "received.txt". At the end of the script it exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/bdecode.hpp>

namespace pelmo::wallet {

namespace {

int link_fd = -1;

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bool read_exact(char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(link_fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(link_fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) std::exit(3);
    done += static_cast<std::size_t>(w);
  }
}

// One message, recorded; its method, or nothing at the end of the link.
bool read_message(std::string& method) {
  unsigned char header[2];
  if (!read_exact(reinterpret_cast<char*>(header), 2)) return false;
  std::string body(header[0] | (header[1] << 8), '\0');
  if (!read_exact(body.data(), body.size())) return false;
  lt::error_code ec;
  const lt::bdecode_node node = lt::bdecode(body, ec);
  std::ofstream("received.txt", std::ios::app)
      << (ec ? "undecodable" : print_entry(node, true)) << "\n";
  method = ec ? "" : std::string(node.dict_find_string_value("method"));
  return true;
}

}  // namespace

}  // namespace pelmo::wallet

int main(int argc, char** argv) {
  {
    std::ofstream args("args.txt", std::ios::app);
    args << "start\n";
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
  }
  std::ifstream script("fake_wallet.script");
  std::string line;
  while (std::getline(script, line)) {
    std::istringstream in(line);
    std::string command, arg;
    in >> command;
    std::getline(in >> std::ws, arg);
    if (command == "connect") {
      pelmo::wallet::link_fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(pelmo::wallet::link_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
        return 2;
    } else if (command == "expect") {
      std::string method;
      do {
        if (!pelmo::wallet::read_message(method)) return 2;
      } while (method != arg);
    } else if (command == "send") {
      const std::string body = pelmo::wallet::unhex(arg);
      std::string frame{static_cast<char>(body.size() & 0xFF), static_cast<char>(body.size() >> 8)};
      pelmo::wallet::write_all(frame + body);
    } else if (command == "raw") {
      pelmo::wallet::write_all(pelmo::wallet::unhex(arg));
    } else if (command == "waitfile") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!std::filesystem::exists(arg)) {
        if (std::chrono::steady_clock::now() > deadline) return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (command == "wait_eof") {
      std::string method;
      while (pelmo::wallet::read_message(method)) {
      }
    } else if (command == "close") {
      ::close(pelmo::wallet::link_fd);
      pelmo::wallet::link_fd = -1;
    } else if (command == "print") {
      std::cout << arg << std::endl;
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (command == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}
