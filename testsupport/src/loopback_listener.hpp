#pragma once
// Private to the test servers: a listening socket on 127.0.0.1 and a free port.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace movra_test::detail {

// The listening descriptor; `port` is set to the port it got. Throws when it cannot listen.
inline int listen_on_loopback(std::uint16_t& port, const char* who, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  port = ntohs(at.sin_port);
  return fd;
}

}  // namespace movra_test::detail
