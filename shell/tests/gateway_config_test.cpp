// The gateway configuration built from the settings store: the per-key type rules, the floor of
// sync_max_sec and the store folder in the data folder.
#include "movra_hub_gui_lib/gateway_config.hpp"

#include <gtest/gtest.h>

#include <kel_utils/io_pool.hpp>

#include "movra_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using movra_hub_core::entity::Config;
using movra_hub_gui_lib::load_config_from_store;
using movra_hub_gui_lib::SettingsStore;
using nlohmann::json;

// Each test gets a new instance, so settings written by one test can't reach another.
class GatewayConfigTest : public ::testing::Test {
 protected:
  // Runs the real path from settings to Config: entries go into a SettingsStore through set, then
  // load_config_from_store reads that same store, so values keep the JSON type the test gave them.
  // Calls within one test share the config.json path.
  Config load(const json& entries) {
    auto store =
        SettingsStore::open(dir_.path() / "config.json", pool_.executor(), std::chrono::hours(1));
    for (const auto& [key, value] : entries.items()) store->set(key, value);
    return load_config_from_store(dir_.path(), store.get());
  }
  // Declared before pool_, so destroyed after it: the folder outlives the executor handed to the
  // store.
  movra_test::TempDir dir_;
  kel_utils::IoPool pool_{2};
};

TEST_F(GatewayConfigTest, EmptyStoreGivesDefaultsWithBuiltInUrlAndStoreInDataFolder) {
  Config expected = Config::default_config();
  // An open store is what brings in the built-in URL; the next test shows the field left at its
  // default without one.
  expected.api_url = std::string(movra_hub_core::entity::config::default_api_url());
  expected.kv_db_path = (dir_.path() / "kvdb").string();
  EXPECT_EQ(load(json::object()), expected);
}

TEST_F(GatewayConfigTest, WithoutStoreOrDataFolderApiUrlStaysUnset) {
  Config expected = Config::default_config();
  expected.kv_db_path = "/data/kvdb";
  // The store folder depends on the data folder alone, so it is derived even with a null store.
  EXPECT_EQ(load_config_from_store(fs::path("/data"), nullptr), expected);
  EXPECT_EQ(load_config_from_store(std::nullopt, nullptr), Config::default_config());
}

TEST_F(GatewayConfigTest, KeysOfTheRightTypeAreTakenAsTheyAre) {
  // Only the type decides here. The empty URL, negative expiry, padded address, zero interval and
  // unknown log level all come through unchanged, and 601 passes because it lies above the floor
  // of 600.
  const Config c = load({{"api_url", ""},
                         {"auth_token", "tok"},
                         {"expired_at", -5},
                         {"proxy_addr", "0.0.0.0:9000"},
                         {"mgmt_addr", " x "},
                         {"refresh_interval_secs", 0},
                         {"sync_max_sec", 601},
                         {"log_level", "loud"},
                         {"kv_db_path", "/elsewhere"}});
  EXPECT_EQ(c.api_url, "");
  EXPECT_EQ(c.auth_token, "tok");
  EXPECT_EQ(c.expired_at, -5);
  EXPECT_EQ(c.proxy_addr, "0.0.0.0:9000");
  EXPECT_EQ(c.mgmt_addr, " x ");
  EXPECT_EQ(c.refresh_interval_secs, 0u);
  EXPECT_EQ(c.sync_max_sec, 601u);
  EXPECT_EQ(c.log_level, "loud");
  EXPECT_EQ(c.kv_db_path, "/elsewhere");
}

TEST_F(GatewayConfigTest, SyncMaxSecNeverBelow600) {
  // 599 is raised and 600 stays, which fixes the boundary. UINT64_MAX must survive, so the
  // comparison has to be unsigned: read as signed it would be -1 and become 600.
  for (auto [stored, expected] : {std::pair<std::uint64_t, std::uint64_t>{0, 600},
                                  {599, 600},
                                  {600, 600},
                                  {601, 601},
                                  {UINT64_MAX, UINT64_MAX}}) {
    EXPECT_EQ(load({{"sync_max_sec", stored}}).sync_max_sec, expected) << stored;
  }
}

TEST_F(GatewayConfigTest, KeysOfAnotherTypeAreIgnored) {
  // Loaded through the same folder, so the built-in URL and kvdb path match those of the cases
  // below.
  const Config defaults = load(json::object());
  struct Case {
    const char* key;
    json value;
  };
  // Near misses matter most: 1.7e9 is a whole number but a JSON float, 2^63 is one above the
  // largest signed value, and -1 and -900 are integers that an unsigned field can't hold.
  const Case cases[] = {
      {"api_url", 5},
      {"auth_token", nullptr},
      {"auth_token", json::array({"tok"})},
      {"expired_at", 1.7e9},
      {"expired_at", "1700000000"},
      {"expired_at", 9223372036854775808ull},  // 2^63
      {"proxy_addr", false},
      {"mgmt_addr", json::object()},
      {"refresh_interval_secs", -1},
      {"refresh_interval_secs", 60.5},
      {"sync_max_sec", "900"},
      {"sync_max_sec", -900},
      {"log_level", 3},
      {"kv_db_path", nullptr},
  };
  for (const Case& c : cases) {
    // Comparing the whole Config also shows that a rejected key disturbs no other field.
    EXPECT_EQ(load({{c.key, c.value}}), defaults) << c.key << " = " << c.value.dump();
  }
}

TEST_F(GatewayConfigTest, ExpiryTakesTheWholeSignedRange) {
  // The largest accepted expiry, one below the 2^63 that the previous test sees ignored.
  EXPECT_EQ(load({{"expired_at", INT64_MAX}}).expired_at, INT64_MAX);
  EXPECT_EQ(load({{"expired_at", INT64_MIN}}).expired_at, INT64_MIN);
}

}  // namespace
