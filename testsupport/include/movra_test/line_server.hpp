#pragma once
// A scripted TCP server on the loopback interface that speaks in lines, for testing clients of
// line protocols. It runs on a thread of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace movra_test {

class LineServer {
 public:
  struct Reply {
    std::string text;    // sent as is, line end included; empty sends nothing
    bool close = false;  // close the connection after sending
  };
  // Called on the server's thread for every line received (without its line feed), with the
  // number of the connection: 1 for the first accepted, and so on.
  using Script = std::function<Reply(std::size_t connection, const std::string& line)>;

  explicit LineServer(Script script);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"
  std::uint16_t port() const;

  std::size_t connections() const;
  // Every line received so far, with its connection number, in order of arrival.
  std::vector<std::pair<std::size_t, std::string>> lines() const;

  // Closes the listening socket: later connects are refused. Open connections stay.
  void stop_listening();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace movra_test
