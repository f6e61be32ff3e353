#pragma once
// TLS for tests: certificates made at test time (a CA and leaves it signs, written as PEM files)
// and a loopback HTTPS server that answers every request with a fixed body.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "movra_test/connection_threads.hpp"

namespace movra_test {

// A certificate authority of its own, in `dir`. Its certificate is `ca_file()`.
class TestCa {
 public:
  TestCa(std::filesystem::path dir, std::string name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  struct Leaf {
    std::string cert_file;
    std::string key_file;
  };
  // A server certificate for these names ("DNS:localhost", "IP:127.0.0.1"), valid from an hour
  // ago for a day, or, when `expired`, from two days ago until yesterday.
  Leaf issue(const std::string& file_name, const std::vector<std::string>& names,
             bool expired = false);
  const std::string& ca_file() const { return ca_file_; }

 private:
  std::filesystem::path dir_;
  std::string ca_file_;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
};

// Answers each request on a connection with 200 and `body` (keep-alive), or with
// "Connection: close" and a close when `close_each` is set. One thread per connection.
class TlsServer {
 public:
  TlsServer(const TestCa::Leaf& leaf, std::string body = "secure", bool close_each = false);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return threads_.port(); }
  // "https://127.0.0.1:<port><path>", or with another host name.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  std::size_t handshakes() const { return handshakes_.load(); }
  std::size_t resumed() const { return resumed_.load(); }
  std::size_t requests() const { return requests_.load(); }
  // The SNI name of the last handshake ("" when none was sent).
  std::string last_server_name() const;

 private:
  void serve(int fd);

  std::shared_ptr<void> ctx_;  // SSL_CTX*, freed after the connection threads end
  std::string body_;
  bool close_each_;
  std::atomic<std::size_t> handshakes_{0}, resumed_{0}, requests_{0};
  mutable std::mutex mu_;
  std::string last_server_name_;
  ConnectionThreads threads_{"TLS test server", 64};  // last: it goes first
};

}  // namespace movra_test
