/*
 * Runs a blocking upstream whose behaviour on each connection is a function supplied by the test.
 * serve does the TLS handshake when a certificate was given, hands the script a RawPeer over the
 * descriptor, and returns whether that descriptor is still open. The peer keeps bytes read ahead
 * in pending_, so successive reads take up where the last one stopped. Finished requests go into
 * requests_, shared under mu_ with the threads that ask for them.
 */
#include "movra_test/raw_upstream.hpp"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace movra_test {

namespace {

// Searches a lowercased copy, with the line break in the needle so that the name matches only at
// the start of a line. Without the header the length is 0.
std::size_t content_length(std::string_view head) {
  std::string lower(head);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The needle is 17 characters, so the number starts right after the colon; strtoul skips the
  // blank and stops at the line end.
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

RawPeer::RawPeer(RawUpstream& server, int fd, void* ssl, std::size_t connection)
    : server_(server), fd_(fd), ssl_(ssl), connection_(connection) {}

int RawPeer::read_some(char* into, std::size_t size) {
  if (closed_) return 0;
  if (ssl_) return SSL_read(static_cast<SSL*>(ssl_), into, static_cast<int>(size));
  return static_cast<int>(::recv(fd_, into, size, 0));
}

// Takes one head and leaves later bytes in pending_ for the body or the next request. Unlike
// read_request it records nothing.
std::optional<RawRequest> RawPeer::read_head() {
  char block[16384];
  for (;;) {
    const std::size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      RawRequest r;
      r.head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      const std::size_t sp = r.head.find(' ');
      r.method = r.head.substr(0, sp);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is 2 characters from
      // position 4.
      r.target = r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
      r.connection = connection_;
      return r;
    }
    const int n = read_some(block, sizeof block);
    if (n <= 0) return std::nullopt;
    pending_.append(block, static_cast<std::size_t>(n));
  }
}

std::optional<RawRequest> RawPeer::read_request() {
  auto r = read_head();
  if (!r) return std::nullopt;
  const std::size_t length = content_length(r->head);
  char block[16384];
  while (pending_.size() < length) {
    const int n = read_some(block, sizeof block);
    if (n <= 0) return std::nullopt;
    pending_.append(block, static_cast<std::size_t>(n));
  }
  // Only Content-Length bytes are taken; a pipelined request stays in pending_.
  r->body = pending_.substr(0, length);
  pending_.erase(0, length);
  std::lock_guard lock(server_.mu_);
  server_.requests_.push_back(*r);
  return r;
}

bool RawPeer::write(std::string_view bytes) {
  while (!bytes.empty() && !closed_) {
    const long n = ssl_ ? SSL_write(static_cast<SSL*>(ssl_), bytes.data(),
                                    static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)))
                        : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return !closed_;
}

void RawPeer::sleep(std::chrono::milliseconds d) const { std::this_thread::sleep_for(d); }

// Leaves fd_ open and valid, so serve still reports it open; closed_ makes later reads and writes
// here give up.
void RawPeer::drop() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void RawPeer::reset() {
  if (closed_) return;
  closed_ = true;
  // Lingering for zero seconds makes the close discard unsent data and send a reset instead of an
  // orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  server_.threads_.close_now(fd_);  // the reset goes out as the descriptor closes
  fd_ = -1;
}

// Leaves closed_ unset, so the script can go on reading. The TLS close alert must go out before
// the write side is shut.
void RawPeer::close_sending() {
  if (closed_) return;
  if (ssl_) SSL_shutdown(static_cast<SSL*>(ssl_));
  ::shutdown(fd_, SHUT_WR);
}

bool RawPeer::readable_within(std::chrono::milliseconds wait) const {
  if (closed_) return false;
  // Bytes already buffered here or inside OpenSSL are invisible to poll.
  if (!pending_.empty() || (ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0)) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

bool RawPeer::client_closed(std::chrono::milliseconds wait) {
  if (closed_) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char block[4096];
  const int n = read_some(block, sizeof block);
  // Telling data from an end needs a read, so what arrives is kept for the next request.
  if (n > 0) pending_.append(block, static_cast<std::size_t>(n));
  return n <= 0;
}

RawUpstream::RawUpstream(Script script, std::optional<TestCa::Leaf> tls)
    : script_(std::move(script)) {
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, tls->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("raw upstream: TLS context");
    }
    ctx_ = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  }
  // Started last, because serve uses script_ and ctx_.
  threads_.start([this](int fd, std::size_t connection) { return serve(fd, connection); });
}

RawUpstream::~RawUpstream() = default;

std::string RawUpstream::url(std::string_view path) const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<RawRequest> RawUpstream::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool RawUpstream::serve(int fd, std::size_t connection) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
    SSL_set_fd(ssl, fd);
    ready = SSL_accept(ssl) == 1;
  }
  bool open = true;
  if (ready) {
    RawPeer peer(*this, fd, ssl, connection);
    script_(peer);
    if (ssl && !peer.closed_) SSL_shutdown(ssl);
    open = peer.fd_ >= 0;
  }
  if (ssl) SSL_free(ssl);
  return open;
}

}  // namespace movra_test
