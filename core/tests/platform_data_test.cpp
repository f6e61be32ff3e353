/*
 * Turns catalog JSON texts into platform snapshots and checks the lists, the records and the log
 * lines that result. The tests go through build, which parses the text and hands the tree to
 * from_catalog. That call also replaces the fee scripts held statically by FeeConverter, which
 * is_base looks into. The registry outlives the snapshot and carries over from one test to the
 * next, so a test that depends on its former content must set it first. A LogCapture has to exist
 * before build runs to see its lines.
 */
#include "movra_hub_core/entity/platform/data.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fee_test_support.hpp"
#include "movra_test/platform_fixture.hpp"

namespace {

using movra_hub_core::entity::platform::FeeConverter;
using movra_hub_core::entity::platform::PlatformData;

// The text must be valid JSON, since nlohmann's parse throws otherwise; a typo in a test's catalog
// ends that test with an exception instead of passing as an empty snapshot.
PlatformData build(const std::string& text) {
  return PlatformData::from_catalog(nlohmann::json::parse(text));
}

// The test scripts below define no `main`; the base script does.
bool is_base(std::uint64_t converter_id) {
  // True means that no script of its own is in force for the id: an id the registry does not know
  // and a converter without a fee_spec both get the base script.
  return FeeConverter::get_executor(converter_id).ast.has_fn("main", 5);
}

TEST(PlatformData, FixtureCatalog) {
  const PlatformData data = build(movra_test::fixture::read("catalog.json"));
  EXPECT_EQ(data.providers.size(), 3u);
  EXPECT_EQ(data.models.size(), 5u);
  EXPECT_EQ(data.fee_converters.size(), 1u);
  EXPECT_EQ(data.categories, (std::vector<std::string>{"chat", "embedding", "image"}));
  EXPECT_EQ(data.data_formats, (std::vector<std::string>{"openai", "anthropic"}));
  // Building from a catalog leaves the load time unset.
  EXPECT_FALSE(data.loaded_at.has_value());
  EXPECT_EQ(data.providers.at(5).is_unified_billing, 2);
  EXPECT_EQ(data.providers.at(5).abilities, nlohmann::json::parse(R"(["chat","image"])"));
  EXPECT_EQ(data.models.at(300001001).code, "m-a");
  EXPECT_EQ(data.models.at(300001001).level, "Deep");
  EXPECT_EQ(data.models.at(300001001).input_price->to_string(), "0.000002");

  // The fee scripts' JSON of every record is written with the snapshot, and is what the record
  // itself writes; a record the snapshot did not read gets its own.
  ASSERT_EQ(data.provider_json.size(), data.providers.size());
  ASSERT_EQ(data.model_json.size(), data.models.size());
  for (const auto& [id, p] : data.providers) {
    EXPECT_EQ(data.provider_json_of(p), movra_hub_core::entity::platform::provider::to_json(p));
  }
  for (const auto& [id, m] : data.models) {
    EXPECT_EQ(data.model_json_of(m), movra_hub_core::entity::platform::model::to_json(m));
  }
  movra_hub_core::entity::platform::Model other;
  other.id = 42;
  other.code = "other";
  EXPECT_EQ(data.model_json_of(other), movra_hub_core::entity::platform::model::to_json(other));
  // The comparison above would also hold if both sides lacked the code, so this looks for the
  // record's own value in the text.
  EXPECT_NE(data.model_json_of(other).find(R"("code":"other")"), std::string::npos);
}

TEST(PlatformData, EmptyObjectGivesEmptySnapshotAndEmptiesTheRegistry) {
  FeeConverter::update_registry({{9, {9, "fn seven() { 7 }"}}});
  // Without this check the later is_base(9) would prove nothing, as an id that was never
  // registered gives the base script too.
  ASSERT_FALSE(is_base(9));
  fee_test::LogCapture log;
  const PlatformData data = build("{}");
  EXPECT_TRUE(data.providers.empty());
  EXPECT_TRUE(data.models.empty());
  EXPECT_TRUE(data.fee_converters.empty());
  EXPECT_TRUE(data.categories.empty());
  EXPECT_TRUE(data.data_formats.empty());
  // An empty converter list still replaces the registry, so a script from an earlier catalog
  // cannot go on pricing requests.
  EXPECT_TRUE(is_base(9));
  EXPECT_NE(
      log.text().find("debug movra_hub_core::entity::platform::data from_catalog: providers=0 "
                      "models=0 fee_converters=0 categories=0 data_formats=0"),
      std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("warn"), std::string::npos) << log.text();
}

TEST(PlatformData, RegistryTakesTheNewConverters) {
  // The snapshot is dropped at once; the registry keeps what it took from it. Converter 4 brings a
  // script, converter 5 has none and gets the base script.
  build(R"({"fee_converters":[{"id":4,"fee_spec":"fn seven() { 7 }"},{"id":5}]})");
  EXPECT_FALSE(is_base(4));
  EXPECT_TRUE(is_base(5));
}

// One malformed element empties its own list only, with one warning that names the list, the
// element and the kind of fault but no value.
TEST(PlatformData, MalformedElementEmptiesItsListWithAWarning) {
  // Elements are counted from 0. In the first case the third provider lacks its billing field, so
  // the warning says element 2 and the two good providers before it are dropped too, while both
  // models stay.
  struct Case {
    const char* catalog;
    const char* warning;  // "" when none is expected
    std::size_t providers, models, fee_converters, categories, data_formats;
  } cases[] = {
      {R"({"providers":[{"id":1,"is_unified_billing":0},{"id":2,"is_unified_billing":2},{"id":3}],
           "models":[{"id":1},{"id":2}]})",
       "Catalog list providers emptied: element 2 is malformed (missing field `is_unified_billing`)",
       0, 2, 0, 0, 0},
      {R"({"providers":[{"id":"sekrit-7","is_unified_billing":0}],"models":[{"id":1}]})",
       "Catalog list providers emptied: element 0 is malformed (invalid type, expected u64)", 0, 1,
       0, 0, 0},
      {R"({"models":[{"id":1},{"id":2,"input_price":"lots"}],"categories":["chat"]})",
       "Catalog list models emptied: element 1 is malformed (invalid value, expected a decimal number)",
       0, 0, 0, 1, 0},
      {R"({"fee_converters":[{"id":1},[1,"x",3]],"data_formats":["openai"]})",
       "Catalog list fee_converters emptied: element 1 is malformed (invalid length, expected "
       "fewer elements in array)",
       0, 0, 0, 0, 1},
      {R"({"categories":["chat",7],"data_formats":["openai"]})",
       "Catalog list categories emptied: element 1 is malformed (invalid type, expected a string)",
       0, 0, 0, 0, 1},
      {R"({"data_formats":[null]})",
       "Catalog list data_formats emptied: element 0 is malformed (invalid type, expected a string)",
       0, 0, 0, 0, 0},
      // Not an array, or missing: empty without a warning.
      {R"({"providers":{"id":1},"models":null,"categories":"chat"})", "", 0, 0, 0, 0, 0},
      // No catalog at all: said once.
      {R"([{"providers":[{"id":1,"is_unified_billing":0}]}])",
       "Catalog emptied: the answer is not an object", 0, 0, 0, 0, 0},
      {R"("catalog")", "Catalog emptied: the answer is not an object", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps a warning of an earlier case from satisfying this one.
    fee_test::LogCapture log;
    const PlatformData data = build(c.catalog);
    EXPECT_EQ(data.providers.size(), c.providers) << c.catalog;
    EXPECT_EQ(data.models.size(), c.models) << c.catalog;
    EXPECT_EQ(data.fee_converters.size(), c.fee_converters) << c.catalog;
    EXPECT_EQ(data.categories.size(), c.categories) << c.catalog;
    EXPECT_EQ(data.data_formats.size(), c.data_formats) << c.catalog;
    const std::string text = log.text();
    if (*c.warning != '\0') {
      EXPECT_NE(
          text.find(std::string("warning movra_hub_core::entity::platform::data ") + c.warning),
          std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text.find("warn"), std::string::npos) << text;
    }
    // Both words are catalog values from the malformed cases above; a warning that quoted the
    // faulty value would put them in the log.
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
    EXPECT_EQ(text.find("lots"), std::string::npos) << text;
  }
}

TEST(PlatformData, LaterDuplicateIdWins) {
  fee_test::LogCapture log;
  const PlatformData data =
      build(R"({"models":[{"id":7,"code":"first"},{"id":8},{"id":7,"code":"second"}],
      "providers":[{"id":1,"name":"a","is_unified_billing":0},{"id":1,"name":"b","is_unified_billing":2}],
      "fee_converters":[{"id":3,"fee_spec":"fn seven() { 7 }"},{"id":3}]})");
  ASSERT_EQ(data.models.size(), 2u);
  EXPECT_EQ(data.models.at(7).code, "second");
  ASSERT_EQ(data.providers.size(), 1u);
  EXPECT_EQ(data.providers.at(1).name, "b");
  // The later record replaces the earlier one whole and is not merged with it: the second
  // converter 3 has no fee_spec, so the first one's script is gone here and in the registry.
  EXPECT_EQ(data.fee_converters.at(3).fee_spec, std::nullopt);
  EXPECT_TRUE(is_base(3));
  // The log counts the records kept, not the elements read: three model elements with ids 7, 8 and
  // 7 give models=2.
  EXPECT_NE(log.text().find("providers=1 models=2 fee_converters=1 categories=0 data_formats=0"),
            std::string::npos)
      << log.text();
}

// Records read from the tree follow the same rules as from the answer text: array forms, and
// a price given as a JSON number through its shortest decimal text.
TEST(PlatformData, ArrayFormsAndNumericPrices) {
  const PlatformData data = build(R"({
      "providers":[[9,null,"Nine",null,null,null,null,null,null,null,null,null,null,null,null,0,null]],
      "models":[{"id":1,"input_price":0.1,"output_price":2}]})");
  ASSERT_EQ(data.providers.size(), 1u);
  EXPECT_EQ(data.providers.at(9).name, "Nine");
  ASSERT_EQ(data.models.size(), 1u);
  // The double nearest to 0.1 is slightly larger than 0.1, so converting its exact binary value
  // would give a long tail of digits here.
  EXPECT_EQ(data.models.at(1).input_price->to_string(), "0.1");
  EXPECT_EQ(data.models.at(1).output_price->to_string(), "2");
}

}  // namespace
