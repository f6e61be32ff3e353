#pragma once
// A program started as a child process for the tests that drive whole programs: run in a given
// folder, its standard output and error appended to a log file, its environment the test's own
// with some variables set. Killed with SIGKILL when dropped before it ended.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace movra_test {

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& dir, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig) const;

  // The exit code once the process has ended, or -signal when a signal ended it; nothing when it
  // still runs after `bound`.
  std::optional<int> wait(std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace movra_test
