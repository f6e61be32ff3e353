/*
 * Writes real log files into a temporary folder and reads them back to check record layout, level
 * filtering, the pass phrase warning and rolling by size. Each LogTest case first calls init with
 * its own level and that folder, then logs, then flushes before looking at the files, since
 * unflushed records may be absent from them. The logger is shared by the whole process, so
 * teardown drops it and installs a plain default logger for the next case. Mapping level names
 * needs no file and runs without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "movra_hub_core/log.hpp"

namespace {

// The first test expects this string as the target in its records, so the two change together.
constexpr std::string_view kLogTarget = "movra_hub_core::tests::log";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel, and cases within one run, out of each
    // other's files.
    folder_ = std::filesystem::temp_directory_path() /
              ("movra-log-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // Dropping all loggers also removes spdlog's default one, so a new one without sinks takes its
    // place.
    spdlog::drop_all();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("default"));
    std::filesystem::remove_all(folder_);
  }
  std::string log_text() {
    movra_hub_core::log::logger()->flush();
    return read_file(folder_ / "movra-hub-gui.log");
  }
  std::filesystem::path folder_;
};

TEST_F(LogTest, RecordsCarryTargetAndLineAndStartWithInitRecord) {
  movra_hub_core::log::init({.level = "debug", .folder = folder_.string(), .max_size_mb = 10});
  // Takes the line number of the statement directly below; anything put between the two breaks the
  // expected "log:<line>" text.
  const int line = __LINE__ + 1;
  MOVRA_DEBUG("count_request: total={}", 7);
  MOVRA_WARN("Something odd");

  const std::string text = log_text();
  std::istringstream lines(text);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_NE(first.find("movra_hub_core::log:"), std::string::npos) << first;
  EXPECT_NE(first.find("Logging initialized (level=debug, path=" + folder_.string() + ")"),
            std::string::npos)
      << first;
  EXPECT_NE(second.find("debug"), std::string::npos) << second;
  EXPECT_NE(
      second.find("movra_hub_core::tests::log:" + std::to_string(line) + " count_request: total=7"),
      std::string::npos)
      << second;
  EXPECT_NE(third.find("warn"), std::string::npos) << third;
  EXPECT_NE(third.find("Something odd"), std::string::npos) << third;
}

TEST_F(LogTest, LevelFiltersAndSkipsFormattingBelowIt) {
  movra_hub_core::log::init({.level = "warn", .folder = folder_.string(), .max_size_mb = 1});
  int evaluated = 0;
  // Counts evaluated arguments: at level "warn" the first two macros must not call it, so the
  // error record is the one that prints 1.
  auto costly = [&] { return ++evaluated; };
  MOVRA_DEBUG("debug {}", costly());
  MOVRA_INFO("info {}", costly());
  MOVRA_ERROR("error {}", costly());
  EXPECT_EQ(evaluated, 1);
  const std::string text = log_text();
  EXPECT_EQ(text.find("info 1"), std::string::npos);
  EXPECT_NE(text.find("error 1"), std::string::npos);
}

TEST_F(LogTest, AMissingPassPhraseIsSaidOnceAtStart) {
  movra_hub_core::log::init({.level = "info", .folder = folder_.string(), .max_size_mb = 1});
  movra_hub_core::log::warn_if_no_pass_phrase("some phrase");
  EXPECT_EQ(log_text().find("pass phrase"), std::string::npos);
  movra_hub_core::log::warn_if_no_pass_phrase("");
  const std::string text = log_text();
  const auto at = text.find("No pass phrase for platform secrets was built in");
  ASSERT_NE(at, std::string::npos) << text;
  // Searches backwards from the message for its level, then forwards for the variable name, so
  // both belong to this record.
  EXPECT_NE(text.rfind("warn", at), std::string::npos);
  EXPECT_NE(text.find("MOVRA_DEFAULT_PASS_PHRASE", at), std::string::npos) << "says how to set it";
}

TEST(LogLevel, NamesMapToLevels) {
  using movra_hub_core::log::parse_level;
  EXPECT_EQ(parse_level("error"), spdlog::level::err);
  EXPECT_EQ(parse_level("warn"), spdlog::level::warn);
  EXPECT_EQ(parse_level("info"), spdlog::level::info);
  EXPECT_EQ(parse_level("debug"), spdlog::level::debug);
  EXPECT_EQ(parse_level("trace"), spdlog::level::trace);
  // An unknown name falls back to info.
  EXPECT_EQ(parse_level("loud"), spdlog::level::info);
}

TEST_F(LogTest, TraceLetsDebugAndTraceRecordsThrough) {
  movra_hub_core::log::init({.level = "trace", .folder = folder_.string(), .max_size_mb = 1});
  MOVRA_DEBUG("a debug record");
  MOVRA_LOG_AT(spdlog::level::trace, "a trace record");
  const std::string text = log_text();
  EXPECT_NE(text.find("a debug record"), std::string::npos) << text;
  EXPECT_NE(text.find("a trace record"), std::string::npos) << text;
}

// The file rolls at the size limit and five rolled files remain beside the one being written.
TEST_F(LogTest, FiveRolledFilesRemain) {
  movra_hub_core::log::init({.level = "info", .folder = folder_.string(), .max_size_mb = 1});
  // Each record exceeds 1000 bytes, so 9216 of them fill more than eight files of 1 MiB. Only six
  // may remain, which proves that the oldest are deleted.
  const std::string filler(1000, 'x');
  for (int i = 0; i < 9 * 1024; ++i) MOVRA_INFO("{} {}", i, filler);  // about 9 MiB
  movra_hub_core::log::logger()->flush();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified. Digits sort before letters, so the unnumbered current file
  // comes last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"movra-hub-gui.1.log", "movra-hub-gui.2.log",
                                             "movra-hub-gui.3.log", "movra-hub-gui.4.log",
                                             "movra-hub-gui.5.log", "movra-hub-gui.log"}));
  for (const std::string& name : names)
    EXPECT_LE(std::filesystem::file_size(folder_ / name), 1024u * 1024u) << name;
}

}  // namespace
