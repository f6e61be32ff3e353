/*
 * Checks how a Config is built from defaults, a JSON file and environment variables, and how it is
 * written back as JSON. Config::load_from_file reports a bad file as an error, while Config::load
 * reads config.json from the working directory, falls back to the defaults if that file is bad,
 * and then applies the environment. The fixture therefore gives each test a fresh working
 * directory and a cleared set of variables. Most tests write a file through the fixture's helpers
 * and compare either single fields or the whole Config, which also catches changes to fields that
 * a test does not name.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "movra_hub_core/entity/config.hpp"
#include "movra_hub_core/json/record.hpp"

namespace {

namespace fs = std::filesystem;
using movra_hub_core::entity::Config;
using movra_hub_core::entity::config::default_api_url;
using movra_hub_core::entity::config::to_json;

// The fixture clears these variables before each test. A variable that Config::load reads but that
// is missing here would let the developer's own environment leak into the expected values.
constexpr const char* kEnvNames[] = {"HUB_PROXY_ADDR", "HUB_MGMT_ADDR", "HUB_API_URL",
                                     "HUB_LOG_LEVEL", "HUB_KV_DB_PATH"};

// Unsets a variable for the test's duration and restores what was there before.
class EnvGuard {
 public:
  // The name is kept as a pointer and must outlive the guard, which holds for the literals in
  // kEnvNames.
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied before the variable is unset, because the pointer returned by getenv may
    // not stay valid once the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::unsetenv(name);
  }
  // A variable that was set to an empty string is restored as empty and not unset, since the
  // optional tells the two apart. Config::load makes the same distinction.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the same variable a second time when it is destroyed, possibly over a
  // newer value.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each test runs in its own empty working directory with the HUB_* variables unset.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir_ may
    // be taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    // Config::load takes no path and finds config.json through the working directory, so this step
    // decides which file the tests load.
    fs::current_path(dir_);
    // The guards are held by pointer because EnvGuard can be neither copied nor moved, which a
    // vector of plain guards would need in order to grow.
    for (const char* name : kEnvNames) env_.push_back(std::make_unique<EnvGuard>(name));
  }

  void TearDown() override {
    env_.clear();
    // The working directory is left before it is deleted, so that the process does not stay in a
    // directory that no longer exists.
    fs::current_path(old_cwd_);
    // With an error code, remove_all reports a failed cleanup without throwing, and the test's
    // result does not change.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The stream is a temporary that is flushed and closed at the end of its statement, so the file
  // is complete when the path is returned. Binary mode and std::string keep each byte, including
  // NUL and invalid UTF-8. An existing file of the same name is replaced, which lets loops reuse
  // one name.
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // EXPECT is used here because a fatal assertion cannot return from a function with a result.
  // After a failed load the caller gets an empty Config and goes on, so its own checks may fail as
  // well.
  Config load_file_ok(const std::string& content) {
    auto c = Config::load_from_file(write("c.json", content));
    EXPECT_TRUE(c.has_value()) << content << ": " << (c ? "" : c.error());
    return c ? *c : Config{};
  }

  // The check that loading fails happens in here, so a caller that does not care about the message
  // may ignore the result.
  std::string load_file_error(const std::string& content) {
    auto c = Config::load_from_file(write("c.json", content));
    EXPECT_FALSE(c.has_value()) << content;
    return c ? std::string() : c.error();
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

TEST_F(ConfigTest, DefaultsAndWhatAnEmptyFileGives) {
  const Config d = Config::default_config();
  EXPECT_FALSE(d.api_url || d.auth_token || d.expired_at || d.log_path);
  EXPECT_EQ(d.proxy_addr, "127.0.0.1:8309");
  EXPECT_EQ(d.mgmt_addr, "127.0.0.1:8399");
  EXPECT_EQ(d.log_level, "info");
  EXPECT_EQ(d.kv_db_path, "./data/kvdb");
  EXPECT_EQ(d.log_max_size_mb, 10u);
  EXPECT_EQ(d.refresh_interval_secs, 10800u);
  EXPECT_EQ(d.sync_max_used.to_string(), "10");
  EXPECT_EQ(d.sync_max_sec, 600u);
  EXPECT_EQ(d.cache_scan_interval, 10u);
  EXPECT_EQ(d.task_max_concurrency, 50u);
  EXPECT_EQ(d.task_scan_interval_ms, 1000u);

  // An empty object leaves every optional field absent, numbers at their defaults.
  Config expected = d;
  // These four fields are filled by default_config() but stay absent in a plain Config{}. A file
  // that omits them leaves them absent too, and the *_or_default accessors supply the value when
  // it is read.
  expected.proxy_addr.reset();
  expected.mgmt_addr.reset();
  expected.log_level.reset();
  expected.kv_db_path.reset();
  EXPECT_EQ(load_file_ok("{}"), expected);
  EXPECT_EQ(Config{}, expected);
}

TEST_F(ConfigTest, LoadWithoutFileOrEnvironmentGivesExactlyTheDefaults) {
  EXPECT_EQ(Config::load(), Config::default_config());
  EXPECT_EQ(to_json(Config::load()), to_json(Config::default_config()));
}

// A file that is not there is no error: load_from_file succeeds with the full defaults, unlike a
// file holding "{}", which leaves the optional fields absent.
TEST_F(ConfigTest, MissingOrUnreachableFileGivesDefaults) {
  auto missing = Config::load_from_file(dir_ / "nope.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Config::default_config());

  // A regular file on the way: the metadata cannot be read.
  write("plain", "x");
  auto through_file = Config::load_from_file(dir_ / "plain" / "config.json");
  ASSERT_TRUE(through_file.has_value());
  EXPECT_EQ(*through_file, Config::default_config());
}

TEST_F(ConfigTest, ReadFailuresAreErrors) {
  // A directory does exist under that path, so this counts as a failed read and not as a missing
  // file.
  fs::create_directory(dir_ / "folder");
  EXPECT_FALSE(Config::load_from_file(dir_ / "folder").has_value());

  // The byte E9 would have to start a multi-byte UTF-8 sequence, but a quote follows it, so the
  // text is not valid UTF-8.
  auto not_utf8 = Config::load_from_file(write("bad.json", "{\"log_path\":\"caf\xE9\"}"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_THAT(not_utf8.error(), testing::HasSubstr("UTF-8"));

  // The same kind of failure does not surface from Config::load, which has no error result and
  // returns the defaults.
  write("config.json", "{\"log_path\":\"\xFF\"}");
  EXPECT_EQ(Config::load(), Config::default_config());
}

TEST_F(ConfigTest, OnlySyncMaxSecGiven) {
  const Config c = load_file_ok(R"({"sync_max_sec": 5})");
  // The 5 from the file is raised to the minimum of 600.
  EXPECT_EQ(c.sync_max_sec, 600u);
  EXPECT_FALSE(c.proxy_addr || c.mgmt_addr || c.log_level || c.kv_db_path);
  EXPECT_EQ(c.proxy_addr_or_default(), "127.0.0.1:8309");
  EXPECT_EQ(c.mgmt_addr_or_default(), "127.0.0.1:8399");
  EXPECT_EQ(c.log_level_or_default(), "info");
  EXPECT_EQ(c.log_max_size_mb, 10u);
  EXPECT_EQ(c.refresh_interval_secs, 10800u);
  EXPECT_EQ(c.sync_max_used.to_string(), "10");
  EXPECT_EQ(c.cache_scan_interval, 10u);
  EXPECT_EQ(c.task_max_concurrency, 50u);
  EXPECT_EQ(c.task_scan_interval_ms, 1000u);
}

TEST_F(ConfigTest, NullFieldAndUnknownKeys) {
  const Config c =
      load_file_ok(R"({"proxy_addr": null, "extra": [1, {"a": "b"}], "Proxy_Addr": "x"})");
  EXPECT_FALSE(c.proxy_addr);
  EXPECT_EQ(c.proxy_addr_or_default(), "127.0.0.1:8309");
}

// Values must come through as written: "DEBUG" is not lowercased, "0.50" keeps its trailing zero,
// and zeros are accepted for the sizes and intervals. The 700 is above the minimum of 600 and so
// stays as it is.
TEST_F(ConfigTest, EveryFieldFromObjectAndTextsUnchanged) {
  const Config c = load_file_ok(R"({
    "api_url": "http://localhost:9000", "auth_token": "tok", "expired_at": -5,
    "proxy_addr": "", "mgmt_addr": "0.0.0.0:1", "log_path": "/var/log/h\u00fcb",
    "log_level": "DEBUG", "log_max_size_mb": 0, "refresh_interval_secs": 18446744073709551615,
    "sync_max_used": "0.50", "sync_max_sec": 700, "cache_scan_interval": 0,
    "kv_db_path": "", "task_max_concurrency": 1, "task_scan_interval_ms": 0})");
  EXPECT_EQ(c.api_url, "http://localhost:9000");
  EXPECT_EQ(c.api_url_or_default(), "http://localhost:9000");
  EXPECT_EQ(c.auth_token, "tok");
  EXPECT_EQ(c.expired_at, -5);
  EXPECT_EQ(c.proxy_addr, "");
  EXPECT_EQ(c.proxy_addr_or_default(), "");  // present but empty is not the default
  EXPECT_EQ(c.mgmt_addr_or_default(), "0.0.0.0:1");
  EXPECT_EQ(c.log_path,
            "/var/log/h\xC3\xBC"
            "b");
  EXPECT_EQ(c.log_level_or_default(), "DEBUG");
  EXPECT_EQ(c.log_max_size_mb, 0u);
  EXPECT_EQ(c.refresh_interval_secs, UINT64_MAX);
  EXPECT_EQ(c.sync_max_used.to_string(), "0.50");
  EXPECT_EQ(c.sync_max_sec, 700u);
  EXPECT_EQ(c.cache_scan_interval, 0u);
  EXPECT_EQ(c.kv_db_path, "");
  EXPECT_EQ(c.task_max_concurrency, 1u);
  EXPECT_EQ(c.task_scan_interval_ms, 0u);
}

TEST_F(ConfigTest, BuiltInApiUrl) {
  EXPECT_FALSE(default_api_url().empty());
  // A trailing slash would give a double slash wherever a path starting with one is appended.
  EXPECT_FALSE(default_api_url().ends_with('/'));
  EXPECT_EQ(Config::default_config().api_url_or_default(), default_api_url());
}

TEST_F(ConfigTest, SyncMaxUsedFromNumberOrString) {
  EXPECT_EQ(load_file_ok(R"({"sync_max_used": "12.5"})").sync_max_used.to_string(), "12.5");
  EXPECT_EQ(load_file_ok(R"({"sync_max_used": 12.5})").sync_max_used.to_string(), "12.5");
  EXPECT_EQ(load_file_ok(R"({"sync_max_used": 7})").sync_max_used.to_string(), "7");
  // Exponent notation is accepted here and normalised, so "1e1" prints as 10.
  EXPECT_EQ(load_file_ok(R"({"sync_max_used": "1e1"})").sync_max_used.to_string(), "10");
  load_file_error(R"({"sync_max_used": "ten"})");
  // The field is not optional, so null is an error and does not fall back to the default of 10.
  load_file_error(R"({"sync_max_used": null})");
}

TEST_F(ConfigTest, MalformedFileIsDiscardedWhole) {
  struct Case {
    const char* content;
    const char* error;
  };
  const Case cases[] = {
      {"{\n  \"log_level\": \"a\",\n  \"log_level\": \"b\"\n}",
       "duplicate field `log_level` at line 3 column 13"},
      {R"({"log_path": "p", "refresh_interval_secs": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {R"({"log_path": "p", "task_scan_interval_ms": 1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
      {R"({"log_max_size_mb": 1e2})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 23"},
      {R"({"log_max_size_mb": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 40"},
      {R"({"cache_scan_interval": null})", "invalid type: null, expected u64 at line 1 column 28"},
      {R"({"cache_scan_interval": "10"})",
       "invalid type: string \"10\", expected u64 at line 1 column 28"},
      {R"({"proxy_addr": 8309})",
       "invalid type: integer `8309`, expected a string at line 1 column 19"},
      {R"({"expired_at": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 34"},
      {R"({"expired_at": "1"})", "invalid type: string \"1\", expected i64 at line 1 column 18"},
      {"{} {}",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 4"},
      {"{}\n x",
       "syntax error while parsing value - invalid literal; expected end of input at line 2 column 2"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {" \t\r\n \"text\"",
       "invalid type: string \"text\", expected struct Config at line 2 column 7"},
      {"42", "invalid type: integer `42`, expected struct Config at line 1 column 2"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_file_error(c.content), c.error) << c.content;
    // Config::load drops the file and keeps the defaults.
    write("config.json", c.content);
    EXPECT_EQ(Config::load(), Config::default_config()) << c.content;
  }
}

TEST_F(ConfigTest, EmbeddedNulByteFailsTheFile) {
  using namespace std::string_literals;
  struct Case {
    // This has to be a std::string, built from s-suffixed literals, because a plain C string would
    // end at the first NUL and the bytes after it would never reach the file.
    std::string content;
    const char* error;
  };
  // The first text has 20 characters before the NUL, hence column 21. Up to that point it is a
  // complete object, so a reader that stopped at the NUL would accept it.
  const Case cases[] = {
      {"{\"sync_max_sec\":700}\0anything"s,
       "syntax error while parsing value - unexpected NUL byte at line 1 column 21"},
      {"{\"sync_max_sec\":700}\n\0"s,
       "syntax error while parsing value - unexpected NUL byte at line 2 column 1"},
      {"{\"log_path\":\"a\0b\",\"sync_max_sec\":700}"s,
       "syntax error while parsing value - unexpected NUL byte at line 1 column 15"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the NUL, which keeps the whole content visible in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.content));
    EXPECT_EQ(load_file_error(c.content), c.error);
    // Config::load drops the file: 700 is not taken.
    write("config.json", c.content);
    // As 700 is above the minimum, it would survive if the file were taken; 600 therefore shows
    // that the file was dropped.
    EXPECT_EQ(Config::load().sync_max_sec, 600u);
    EXPECT_EQ(Config::load(), Config::default_config());
  }
}

// Both ends of the signed 64-bit range must load exactly, without a detour through floating point.
TEST_F(ConfigTest, SignedExpiryRange) {
  EXPECT_EQ(load_file_ok(R"({"expired_at": -9223372036854775808})").expired_at, INT64_MIN);
  EXPECT_EQ(load_file_ok(R"({"expired_at": 9223372036854775807})").expired_at, INT64_MAX);
  EXPECT_FALSE(load_file_ok(R"({"expired_at": null})").expired_at);
}

// An array assigns its values by position, in the order in which to_json writes the fields. The
// first 13 elements, up to kv_db_path, are required, and the last two may be left off and then
// keep their defaults of 50 and 1000. Null is the way to skip an optional field.
TEST_F(ConfigTest, ArrayForm) {
  const Config c = load_file_ok(
      R"([null, null, null, null, null, null, null, 20, 3600, "5", 900, 30, "/srv/kv"])");
  EXPECT_FALSE(c.api_url || c.auth_token || c.expired_at || c.proxy_addr || c.mgmt_addr ||
               c.log_path || c.log_level);
  EXPECT_EQ(c.log_max_size_mb, 20u);
  EXPECT_EQ(c.refresh_interval_secs, 3600u);
  EXPECT_EQ(c.sync_max_used.to_string(), "5");
  EXPECT_EQ(c.sync_max_sec, 900u);
  EXPECT_EQ(c.cache_scan_interval, 30u);
  EXPECT_EQ(c.kv_db_path, "/srv/kv");
  EXPECT_EQ(c.task_max_concurrency, 50u);
  EXPECT_EQ(c.task_scan_interval_ms, 1000u);

  // With 14 elements only task_scan_interval_ms is left at its default. The null in position 13
  // makes kv_db_path absent, and the 6 after it is task_max_concurrency.
  const Config c14 =
      load_file_ok(R"(["u", "t", 9, "p", "m", "l", "warn", 1, 2, 3.5, 4, 5, null, 6])");
  EXPECT_EQ(c14.api_url, "u");
  EXPECT_EQ(c14.auth_token, "t");
  EXPECT_EQ(c14.expired_at, 9);
  EXPECT_EQ(c14.proxy_addr, "p");
  EXPECT_EQ(c14.mgmt_addr, "m");
  EXPECT_EQ(c14.log_path, "l");
  EXPECT_EQ(c14.log_level, "warn");
  EXPECT_EQ(c14.sync_max_used.to_string(), "3.5");
  EXPECT_EQ(c14.sync_max_sec, 600u);  // floor
  EXPECT_FALSE(c14.kv_db_path);
  EXPECT_EQ(c14.task_max_concurrency, 6u);
  EXPECT_EQ(c14.task_scan_interval_ms, 1000u);

  const Config c15 =
      load_file_ok(R"([null, null, null, null, null, null, null, 1, 2, 3, 4, 5, null, 6, 7])");
  EXPECT_EQ(c15.task_scan_interval_ms, 7u);

  // Twelve elements stop just short of kv_db_path. The message names the full count of 15,
  // although 13 would be enough to load.
  EXPECT_EQ(
      load_file_error(R"([null, null, null, null, null, null, null, 20, 3600, "5", 900, 30])"),
      "invalid length 12, expected struct Config with 15 elements at line 1 column 66");
  EXPECT_EQ(load_file_error("[]"),
            "invalid length 0, expected struct Config with 15 elements at line 1 column 2");
  // A 16th element is an error, whereas unknown keys in the object form are ignored.
  EXPECT_EQ(load_file_error(R"([null,null,null,null,null,null,null,1,2,3,4,5,null,6,7,8])"),
            "invalid length 16, expected fewer elements in array at line 1 column 57");
  // Every position up to kv_db_path must be given, even when the field is optional.
  EXPECT_EQ(load_file_error(R"([null,null,null,null,null,null,null,1,2,3,4,5,"kv",-6])"),
            "invalid value: integer `-6`, expected u64 at line 1 column 53");
}

TEST_F(ConfigTest, SyncMaxSecFloor) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  // The values sit around the minimum: 599 is raised to 600, 600 and 601 are kept, and the largest
  // unsigned value passes without overflow.
  const Case cases[] = {{"0", 600},   {"5", 600},   {"599", 600},
                        {"600", 600}, {"601", 601}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : cases) {
    const std::string content = std::string(R"({"sync_max_sec": )") + c.value + "}";
    EXPECT_EQ(load_file_ok(content).sync_max_sec, c.expected) << c.value;
    write("config.json", content);
    EXPECT_EQ(Config::load().sync_max_sec, c.expected) << c.value;
  }
  // The reader itself keeps what the text says.
  auto raw = movra_hub_core::json::read<Config>(R"({"sync_max_sec": 5})");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->sync_max_sec, 5u);
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  struct Case {
    const char* name;
    // The pointer to member lets one loop read and change whichever field belongs to the variable.
    std::optional<std::string> Config::*field;
  };
  const Case cases[] = {
      {"HUB_PROXY_ADDR", &Config::proxy_addr}, {"HUB_MGMT_ADDR", &Config::mgmt_addr},
      {"HUB_API_URL", &Config::api_url},       {"HUB_LOG_LEVEL", &Config::log_level},
      {"HUB_KV_DB_PATH", &Config::kv_db_path},
  };
  write("config.json", R"({"api_url":"file-url","proxy_addr":"file-proxy","mgmt_addr":"file-mgmt",)"
                       R"("log_level":"file-level","kv_db_path":"file-kv","log_path":"file-log"})");
  // Loaded while the variables are unset, this is the baseline for each case. It also holds a
  // log_path, which has no variable in the table and must stay "file-log" throughout.
  const Config from_file = Config::load();
  EXPECT_EQ(from_file.api_url, "file-url");
  for (const auto& c : cases) {
    // A variable that is set but empty still overrides the file, so presence decides and not
    // content.
    for (const std::string value : {"from-env", ""}) {
      ASSERT_EQ(::setenv(c.name, value.c_str(), 1), 0);
      // Comparing whole configs shows that the variable changes its own field and no other. Each
      // variable is unset again before the next case so that overrides do not add up.
      Config expected = from_file;
      expected.*(c.field) = value;
      EXPECT_EQ(Config::load(), expected) << c.name << "=" << value;
      ::unsetenv(c.name);
    }
    // A value that is not UTF-8 is ignored.
    ASSERT_EQ(::setenv(c.name, "bad\xFF", 1), 0);
    EXPECT_EQ(Config::load(), from_file) << c.name;
    ::unsetenv(c.name);
  }
}

TEST_F(ConfigTest, EnvironmentAppliesOverDefaultsWhenTheFileIsBad) {
  // The duplicate key rejects the whole file, so the otherwise valid refresh interval of 5 is lost
  // as well and the default of 10800 applies.
  write("config.json", R"({"log_level":"a","log_level":"b","refresh_interval_secs":5})");
  ASSERT_EQ(::setenv("HUB_PROXY_ADDR", "", 1), 0);
  ASSERT_EQ(::setenv("HUB_LOG_LEVEL", "debug", 1), 0);
  const Config c = Config::load();
  Config expected = Config::default_config();
  // The overrides are applied after the fallback to the defaults, so a bad file does not disable
  // them. The empty address replaces the default one and is also what proxy_addr_or_default()
  // returns.
  expected.proxy_addr = "";
  expected.log_level = "debug";
  EXPECT_EQ(c, expected);
  EXPECT_EQ(c.proxy_addr_or_default(), "");
}

TEST_F(ConfigTest, WritesDeclaredOrderAndReadsBack) {
  // Absent fields are written as null and not left out, and sync_max_used is written as a string,
  // which keeps its exact decimal text.
  EXPECT_EQ(
      to_json(Config::default_config()),
      R"({"api_url":null,"auth_token":null,"expired_at":null,"proxy_addr":"127.0.0.1:8309",)"
      R"("mgmt_addr":"127.0.0.1:8399","log_path":null,"log_level":"info","log_max_size_mb":10,)"
      R"("refresh_interval_secs":10800,"sync_max_used":"10","sync_max_sec":600,)"
      R"("cache_scan_interval":10,"kv_db_path":"./data/kvdb","task_max_concurrency":50,)"
      R"("task_scan_interval_ms":1000})");

  // This starts from a plain Config{}, so the untouched optional fields must appear as null. The
  // values set below cover escaping of quotes and backslashes, an empty string, a negative number,
  // a trailing zero and the largest unsigned value.
  Config c;
  c.api_url = "https://x.test/api";
  c.auth_token = "t\"k";
  c.expired_at = -1;
  c.log_path = "C:\\logs";
  c.log_level = "";
  c.sync_max_used = movra_hub_core::Decimal::parse("12.50").value();
  c.sync_max_sec = 601;
  c.task_scan_interval_ms = UINT64_MAX;
  const std::string text = to_json(c);
  EXPECT_EQ(
      text,
      R"({"api_url":"https://x.test/api","auth_token":"t\"k","expired_at":-1,"proxy_addr":null,)"
      R"("mgmt_addr":null,"log_path":"C:\\logs","log_level":"","log_max_size_mb":10,)"
      R"("refresh_interval_secs":10800,"sync_max_used":"12.50","sync_max_sec":601,)"
      R"("cache_scan_interval":10,"kv_db_path":null,"task_max_concurrency":50,)"
      R"("task_scan_interval_ms":18446744073709551615})");
  // Reading back must restore an equal Config, with null becoming absent again and the empty
  // log_level staying present.
  auto back = movra_hub_core::json::read<Config>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
  // Writing a second time also compares the text, which would show a lost trailing zero in "12.50"
  // even if the two decimals compared as equal.
  EXPECT_EQ(to_json(*back), text);
}

}  // namespace
