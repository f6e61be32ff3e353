#pragma once
// A blocking loopback client that speaks raw bytes, so a server's framing is checked exactly as
// sent. Everything received is kept; the reads return all of it so far.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace movra_test {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Reads until `marker` has arrived at or after byte `from` of what was received (and gives
  // everything read so far), or the peer closed.
  std::string read_until(std::string_view marker, std::size_t from = 0) {
    while (received_.find(marker, from) == std::string::npos && read_some()) {}
    return received_;
  }
  std::string read_to_close() {
    while (read_some()) {}
    return received_;
  }
  void close() { socket_.close(); }

 private:
  bool read_some() {
    char buf[4096];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
    received_.append(buf, n);
    return !ec;
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
};

// A loopback port nobody listens on right now (free until someone else takes it).
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Whether something accepts connections on 127.0.0.1:`port` right now.
inline bool connects(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A POST of a JSON body under a bearer key, as raw HTTP/1.1 bytes that ask the server to close
// once it has answered (for round_trip).
inline std::string bearer_post(std::string_view path, std::string_view key, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         std::string(key) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// One exchange: connects to 127.0.0.1:`port`, sends `request` and reads until the server closes
// (ask for that with "Connection: close"). Empty when nothing listens; a server that answers
// before the request is all sent (a body over its limit) is still heard.
inline std::string round_trip(std::uint16_t port, std::string_view request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  ec.clear();
  std::string out;
  char buf[4096];
  while (!ec) out.append(buf, socket.read_some(boost::asio::buffer(buf), ec));
  return out;
}

}  // namespace movra_test
