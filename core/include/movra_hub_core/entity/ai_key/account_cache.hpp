#pragma once
// The account snapshot, arranged for the request path: by real key (the decrypted access secret
// a client presents), the engines the key may use by category, with each engine's decrypted
// secret and the models it serves; the key's monthly use and limit; the balance. Built whole at
// every refresh, immutable once shared (see entity/state.hpp).
//
// Model patterns are compiled once with RE2, as the catalog writes them (no anchors or flags
// added), and searched unanchored. RE2 has no back-references or look-around, like the syntax
// the catalog uses; its ASCII classes \d, \w and \s are given their Unicode meaning first
// (text/unicode_regex.hpp).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/entity/ai_key/account_ai_key.hpp"
#include "movra_hub_core/entity/ai_key/account_engine.hpp"
#include "movra_hub_core/entity/ai_key/balance.hpp"
#include "movra_hub_core/entity/platform/data.hpp"
#include "movra_hub_core/json/value.hpp"

namespace re2 {
class RE2;
}

namespace movra_hub_core::entity::ai_key::account_cache {

// What a route needs of a model.
struct ModelInfo {
  std::string level;  // lower-cased; empty when the model has none
  std::uint64_t model_id = 0;
  std::uint64_t provider_id = 0;
  bool operator==(const ModelInfo&) const = default;
};

// A compiled `matches` pattern; copies of one engine's entries share the compiled form.
struct ModelMatcher {
  std::shared_ptr<const re2::RE2> pattern;
  ModelInfo model;
};

// One engine a key may use in one category.
struct EngineInfo {
  std::uint64_t engine_id = 0;
  std::uint64_t provider_id = 0;
  std::uint64_t ai_key_id = 0;  // the key whose table holds this entry
  std::optional<std::string> api_key;
  std::string api_secret;  // decrypted; a secret
  std::optional<nlohmann::json> extra;
  std::unordered_map<std::string, ModelInfo> models;  // by exact `code`
  std::vector<ModelMatcher> matchers;                 // in insertion order
};

struct KeyInfo {
  std::uint64_t ai_key_id = 0;
  Decimal month_used;
  std::uint64_t maximum = 0;   // 0: no limit
  std::uint64_t month_at = 0;  // YYYYMM, 0 when unknown
  bool operator==(const KeyInfo&) const = default;
};

// Tables of the account catalog by id. Ordered, so the snapshot is built in the same order
// every time (route choice takes the first engine that fits).
using KeyTable = std::map<std::uint64_t, AccountAiKey>;
using BindingTable = std::map<std::uint64_t, AccountEngine>;

struct AccountCache {
  std::optional<Balance> balance;
  // real key -> category -> engines
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<EngineInfo>>>
      engines_by_key;
  std::unordered_map<std::string, KeyInfo> key_infos;          // by real key
  std::unordered_map<std::uint64_t, std::string> key_secrets;  // key id -> real key
  std::uint64_t engine_count = 0;  // distinct engine ids met while building

  // Never fails: a list member that is missing or not an array, or holds one malformed element,
  // is read as empty (with a warning naming the list and the element, never a value, for the
  // latter); a balance that does not read stays absent. Key and engine secrets are decrypted
  // with `pass_phrase`.
  static AccountCache from_hub_catalog(const platform::PlatformData& catalog,
                                       const nlohmann::json& account, std::string_view pass_phrase);
  static AccountCache from_hub_catalog(const platform::PlatformData& catalog,
                                       const json::Value& account, std::string_view pass_phrase);

  // The tables for `keys` and their bindings against `catalog`; balance absent.
  static AccountCache from_caches(const platform::PlatformData& catalog, const KeyTable& keys,
                                  const BindingTable& bindings, std::string_view pass_phrase);

  // Two layers: the text decrypted, then that plaintext decrypted again; each layer that fails
  // leaves the text as it was. Empty gives empty.
  static std::string decrypt_engine_secret(std::string_view text, std::string_view pass_phrase);
};

// The text decrypted with `pass_phrase`, or unchanged when it does not decrypt (a secret
// delivered in the clear works as is). Empty gives empty.
std::string decrypt_api_key(std::string_view text, std::string_view pass_phrase);

}  // namespace movra_hub_core::entity::ai_key::account_cache

namespace movra_hub_core::entity::ai_key {
using account_cache::AccountCache;
using account_cache::EngineInfo;
using account_cache::KeyInfo;
using account_cache::ModelInfo;
using account_cache::ModelMatcher;
}  // namespace movra_hub_core::entity::ai_key
