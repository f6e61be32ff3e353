// The settings store on a real folder: its shared object, the automatic save after the last
// change, and the file's atomic, private writing.
#include "movra_hub_gui_lib/settings_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <kel_utils/io_pool.hpp>
#include <sstream>
#include <thread>

#include "movra_test/temp_dir.hpp"
#include "shell_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using movra_hub_gui_lib::SettingsStore;
using nlohmann::json;
using shell_test::wait_for;
using namespace std::chrono_literals;

using movra_test::read_file;

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "app" / "data" / "config.json"; }
  std::shared_ptr<SettingsStore> open(std::chrono::milliseconds delay = 50ms) {
    return SettingsStore::open(file(), pool_.executor(), delay);
  }
  movra_test::TempDir dir_;
  kel_utils::IoPool pool_{2};
};

TEST_F(SettingsStoreTest, MissingFileGivesAnEmptyStore) {
  auto store = open();
  EXPECT_EQ(store->entries(), json::object());
  EXPECT_FALSE(store->get("auth_token").has_value());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStoreTest, FileThatHoldsNoObjectGivesAnEmptyStore) {
  fs::create_directories(file().parent_path());
  using namespace std::string_view_literals;
  for (std::string_view text : {""sv, "[1,2]"sv, "{\"a\":"sv, "\"text\""sv, "{\"a\":1}\0x"sv}) {
    write_file(file(), text);
    EXPECT_EQ(open()->entries(), json::object()) << text;
  }
}

TEST_F(SettingsStoreTest, ReadsTheFileAndHandsOutCopies) {
  fs::create_directories(file().parent_path());
  write_file(file(), R"({"lang":"zh","sync_max_sec":900,"account":{"id":1}})");
  auto store = open();
  EXPECT_EQ(store->get("sync_max_sec"), json(900));
  EXPECT_EQ(store->get_text("lang"), "zh");
  EXPECT_FALSE(store->get_text("sync_max_sec").has_value());  // not a text
  json account = *store->get("account");
  account["id"] = 2;
  EXPECT_EQ(store->get("account"), json({{"id", 1}}));
}

// A value set as its text is kept byte for byte: handed out, saved and read back as it was,
// beside values set as values; setting the key as a value again drops the text.
TEST_F(SettingsStoreTest, ValuesSetAsTextKeepTheirBytes) {
  const std::vector<std::string> texts = {
      "12345678901234567890123",
      "0.12345678901234567890123",
      "1.50",
      "[2e0,-0]",
      R"({"name":"Ann","id":7,"big":12345678901234567890123,"fee":-0.0})",
      R"({ "a" : "},{\"" , "b\"c" : [1, {"x":"]"}] })",
  };
  // Saved only when told: an automatic save of one store landing after the next one's writes
  // would make the file's content a race.
  constexpr auto kNoAutomaticSave = std::chrono::hours(1);
  for (const std::string& text : texts) {
    {
      auto store = open(kNoAutomaticSave);
      store->set("lang", "zh");
      ASSERT_TRUE(store->set_text("account", text)) << text;
      EXPECT_EQ(store->get_text_of("account"), text);
      EXPECT_EQ(store->get("account"), json::parse(text));
      ASSERT_TRUE(store->save());
      EXPECT_EQ(read_file(file()), R"({"account":)" + text + R"(,"lang":"zh"})");
    }
    auto again = open(kNoAutomaticSave);
    EXPECT_EQ(again->get_text_of("account"), text);
    again->set("lang", "en");  // another key's change keeps this one's text
    ASSERT_TRUE(again->save());
    EXPECT_EQ(open(kNoAutomaticSave)->get_text_of("account"), text);
    EXPECT_EQ(again->entries_as_text(), (std::vector<std::pair<std::string, std::string>>{
                                            {"account", text}, {"lang", "\"en\""}}));
    again->set("account", json::parse(text));
    EXPECT_EQ(again->get_text_of("account"), json::parse(text).dump());
    ASSERT_TRUE(again->save());
    EXPECT_EQ(read_file(file()), R"({"account":)" + json::parse(text).dump() + R"(,"lang":"en"})");
  }
}

// A text that is not one value the store reads back changes nothing.
TEST_F(SettingsStoreTest, TextThatDoesNotReadBackIsRefused) {
  auto store = open();
  ASSERT_TRUE(store->set_text("account", "{\"id\":1}"));
  for (std::string_view text : {"", "{", "1 2", "{\"a\":1}x", "nul", "\"\x01\""}) {
    EXPECT_FALSE(store->set_text("account", std::string(text))) << text;
    EXPECT_EQ(store->get_text_of("account"), "{\"id\":1}") << text;
  }
  EXPECT_FALSE(store->get_text_of("missing").has_value());
}

TEST_F(SettingsStoreTest, ChangesAreSavedByThemselvesInAPrivateFile) {
  auto store = open();
  store->set("auth_token", "tok");
  store->set("expired_at", 1700000000);
  ASSERT_TRUE(wait_for([&] { return fs::exists(file()); }));
  ASSERT_TRUE(wait_for([&] { return read_file(file()).find("expired_at") != std::string::npos; }));
  EXPECT_EQ(json::parse(read_file(file())),
            json({{"auth_token", "tok"}, {"expired_at", 1700000000}}));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(file().parent_path().parent_path()), 0700u);

  EXPECT_TRUE(store->erase("auth_token"));
  EXPECT_FALSE(store->erase("auth_token"));
  ASSERT_TRUE(wait_for([&] { return read_file(file()).find("auth_token") == std::string::npos; }));
  EXPECT_EQ(json::parse(read_file(file())), json({{"expired_at", 1700000000}}));
}

TEST_F(SettingsStoreTest, SaveWaitsForTheLastOfQuickChanges) {
  auto store = open(500ms);
  for (int i = 0; i < 6; ++i) {
    store->set("n", i);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(fs::exists(file()));  // each change moved the save on
  ASSERT_TRUE(wait_for([&] { return fs::exists(file()); }));
  EXPECT_EQ(json::parse(read_file(file())), json({{"n", 5}}));
}

TEST_F(SettingsStoreTest, ExplicitSaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  fs::create_directories(file().parent_path());
  write_file(file(), R"({"theme":"dark"})");
  fs::permissions(file(), fs::perms(0644));
  auto store = open(1h);
  store->set("lang", "en");
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(json::parse(read_file(file())), json({{"lang", "en"}, {"theme", "dark"}}));
  EXPECT_EQ(mode_of(file()), 0600u);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "config.json");
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SettingsStoreTest, SaveIntoAFolderThatCannotBeMadeFailsNamingTheFile) {
  fs::create_directories(dir_.path() / "app");
  write_file(dir_.path() / "app" / "data", "a file where the folder should be");
  auto store = open(1h);
  store->set("lang", "en");
  auto saved = store->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("config.json"), std::string::npos) << saved.error();
  EXPECT_EQ(store->get_text("lang"), "en");  // the object stays
}

}  // namespace

namespace {

// A value keeps its members in the order they were set, in memory, in the file and when read
// back; the store's own keys stay in byte order.
TEST_F(SettingsStoreTest, ValuesKeepTheirMembersOrder) {
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"zeta":{"b":1,"a":2},"alpha":true})";
  auto store = open();
  EXPECT_EQ(store->get_as_set("zeta")->dump(), R"({"b":1,"a":2})");
  store->set_keeping_order("account",
                           nlohmann::ordered_json::parse(R"({"id":7,"name":"Ann","avatar":""})"));
  EXPECT_EQ(store->get_as_set("account")->dump(), R"({"id":7,"name":"Ann","avatar":""})");
  EXPECT_EQ(store->get("account"), json::parse(R"({"id":7,"name":"Ann","avatar":""})"));
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(read_file(file()),
            R"({"account":{"id":7,"name":"Ann","avatar":""},"alpha":true,"zeta":{"b":1,"a":2}})");
  EXPECT_EQ(open()->entries_as_set().dump(), read_file(file()));
}

}  // namespace
