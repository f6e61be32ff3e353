/*
 * Builds an account's lookup tables: decrypted key, then category, then the engines that can serve
 * it with their models and name patterns. The JSON entry points read key and binding records into
 * tables by id, hand them to from_caches, and add the balance afterwards. One Builder handles the
 * keys in turn, so the provider index, compiled patterns and engine count are shared between them.
 * For each binding it decrypts the engine secret, settles the list of model ids, and then fills
 * the categories in one of two ways, depending on whether the provider has unified billing.
 */
#include "movra_hub_core/entity/ai_key/account_cache.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <kel_utils/crypto.hpp>
#include <unordered_set>

#include "../catalog_lists.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/text/case.hpp"
#include "movra_hub_core/text/unicode_regex.hpp"

namespace movra_hub_core::entity::ai_key::account_cache {

constexpr std::string_view kLogTarget = "movra_hub_core::entity::ai_key::account_cache";

namespace {

using platform::Model;
using platform::PlatformData;

// Catalog model ids of a provider: provider id × 100,000,000 + the provider's own number.
constexpr std::uint64_t kProviderStride = 100'000'000;

// Provider 7 with number 12 gives 700,000,012. A provider id above 184,467,440,737 overflows 64
// bits in the product; the result is then empty, which find_model treats as not found, instead of
// a wrapped id that could hit another provider's model.
std::optional<std::uint64_t> provider_model_id(std::uint64_t provider_id, std::uint64_t number) {
  std::uint64_t id = 0;
  if (__builtin_mul_overflow(provider_id, kProviderStride, &id) ||
      __builtin_add_overflow(id, number, &id)) {
    return std::nullopt;
  }
  return id;
}

// One build's working state: what several keys and bindings share.
class Builder {
 public:
  Builder(const PlatformData& catalog, const BindingTable& bindings, std::string_view pass_phrase)
      : catalog_(catalog), bindings_(bindings), pass_phrase_(pass_phrase) {
    // Models without a provider stay out of this index, so only a binding that lists their ids can
    // reach them.
    for (const auto& [id, model] : catalog.models) {
      if (model.provider_id) models_by_provider_[*model.provider_id].push_back(id);
    }
    // Ascending ids make the outcome independent of the catalog's iteration order. That matters
    // when two models share a code, since one of them must win.
    for (auto& [provider, ids] : models_by_provider_) std::sort(ids.begin(), ids.end());
  }

  // Adds one key's tables to the result. A key whose secret is missing or decrypts to nothing is
  // logged and left out entirely, because the decrypted text is what the tables are keyed by.
  void add_key(const AccountAiKey& key, AccountCache& out) {
    const std::string real_key = decrypt_api_key(key.access_secret.value_or(""), pass_phrase_);
    if (real_key.empty()) {
      MOVRA_WARN("Failed to get access_secret for ai_key {}", key.id);
      return;
    }
    out.key_secrets.insert_or_assign(key.id, real_key);
    // If two key ids decrypt to the same text, the later one replaces the info here, while the
    // engines of both gather in the same categories below.
    out.key_infos.insert_or_assign(real_key, KeyInfo{.ai_key_id = key.id,
                                                     .month_used = month_used(key.month_used),
                                                     .maximum = key.maximum.value_or(0),
                                                     .month_at = key.month_at.value_or(0)});
    Categories& categories = out.engines_by_key[real_key];

    // These pointers refer to the binding table itself, which is not changed during the build.
    std::vector<const AccountEngine*> chosen;
    for (const auto& [id, binding] : bindings_) {
      if (binding.ai_key_id == key.id) chosen.push_back(&binding);
    }
    // A key without bindings of its own may use every engine of the account.
    if (chosen.empty()) {
      for (const auto& [id, binding] : bindings_) chosen.push_back(&binding);
    }
    for (const AccountEngine* binding : chosen) add_binding(key, *binding, categories);
  }

  // Counts distinct engine ids, so an engine reached through several keys or bindings counts once.
  // Read it after the last add_key.
  std::size_t engine_count() const { return engine_ids_.size(); }

 private:
  using Categories = std::unordered_map<std::string, std::vector<EngineInfo>>;

  // A missing or unreadable amount counts as zero, so it does not cost the account its key.
  // Exponent forms are accepted: "1.5e-3" reads as 0.0015.
  static Decimal month_used(const std::optional<std::string>& text) {
    if (!text) return Decimal();
    Result<Decimal> parsed = Decimal::parse_sci(*text);
    return parsed ? *parsed : Decimal();
  }

  const Model* find_model(std::optional<std::uint64_t> id) const {
    if (!id) return nullptr;
    const auto it = catalog_.models.find(*id);
    return it == catalog_.models.end() ? nullptr : &it->second;
  }

  // The provider is passed in because the two billing paths choose it differently when the model
  // names another provider or none.
  ModelInfo model_info(const Model& model, std::uint64_t provider_id) const {
    return ModelInfo{.level = model.level ? text::to_lower(*model.level) : std::string(),
                     .model_id = model.id,
                     .provider_id = provider_id};
  }

  // Compiled once per build and shared by every entry that uses the pattern; null for a
  // pattern that does not compile (the model stays reachable by its code).
  std::shared_ptr<const re2::RE2> pattern(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    // The slot starts as null and stays so if compiling fails, so a bad pattern is tried only once
    // per build.
    auto [it, added] = patterns_.try_emplace(*text);
    if (added) {
      re2::RE2::Options options;
      options.set_log_errors(false);
      auto compiled = std::make_shared<const re2::RE2>(text::unicode_regex(*text), options);
      if (compiled->ok()) it->second = std::move(compiled);
    }
    return it->second;
  }

  // The returned pointer goes into the vector and is good only until the next insertion into that
  // list.
  static EngineInfo* find_engine(std::vector<EngineInfo>& list, std::uint64_t provider_id,
                                 std::uint64_t engine_id) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const EngineInfo& e) {
      return e.provider_id == provider_id && e.engine_id == engine_id;
    });
    return it == list.end() ? nullptr : &*it;
  }

  EngineInfo new_engine(const AccountAiKey& key, const AccountEngine& binding,
                        const engine::Engine& engine, const std::string& secret) const {
    return EngineInfo{.engine_id = binding.engine_id,
                      .provider_id = engine.provider_id,
                      .ai_key_id = key.id,
                      .api_key = engine.api_key,
                      .api_secret = secret,
                      .extra = engine.extra,
                      .models = {},
                      .matchers = {}};
  }

  void add_binding(const AccountAiKey& key, const AccountEngine& binding, Categories& categories) {
    // A binding without its nested engine adds nothing, yet it still counts as the key's own, so
    // it keeps the key from falling back to the whole account.
    if (!binding.engine) return;
    const engine::Engine& engine = *binding.engine;
    const std::string secret =
        AccountCache::decrypt_engine_secret(engine.api_secret.value_or(""), pass_phrase_);
    engine_ids_.insert(binding.engine_id);

    const std::vector<std::uint64_t>* ids = nullptr;
    // A missing list and an empty one mean the same: all catalog models of the engine's provider.
    if (binding.models && !binding.models->empty()) {
      ids = &*binding.models;
    } else {
      const auto it = models_by_provider_.find(engine.provider_id);
      ids = it == models_by_provider_.end() ? &no_ids_ : &it->second;
    }

    // A provider absent from the catalog is handled as the account's own engine.
    const auto provider = catalog_.providers.find(engine.provider_id);
    if (provider != catalog_.providers.end() &&
        provider->second.is_unified_billing == platform::provider::kUnifiedBilling) {
      add_unified(key, binding, engine, secret, provider->second, *ids, categories);
    } else {
      add_own(key, binding, engine, secret, *ids, categories);
    }
  }

  // The account's own engine key is billed: each model goes under its own category, and only
  // models of the engine's provider count.
  void add_own(const AccountAiKey& key, const AccountEngine& binding, const engine::Engine& engine,
               const std::string& secret, const std::vector<std::uint64_t>& ids,
               Categories& categories) {
    const std::uint64_t provider_id = engine.provider_id;
    for (const std::uint64_t id : ids) {
      const Model* model = find_model(id);
      // An id unknown to the catalog is retried under this provider with its last eight digits:
      // for provider 7, id 300,000,012 becomes 700,000,012.
      if (model == nullptr)
        model = find_model(provider_model_id(provider_id, id % kProviderStride));
      if (model == nullptr || model->provider_id != provider_id || !model->code) continue;

      const ModelInfo info = model_info(*model, provider_id);
      auto compiled = pattern(model->matches);
      std::vector<EngineInfo>& list = categories[model->category.value_or("chat")];
      EngineInfo* entry = find_engine(list, provider_id, binding.engine_id);
      if (entry == nullptr) entry = &list.emplace_back(new_engine(key, binding, engine, secret));
      // Of two models with the same code in one category, the later id wins here; add_unified
      // keeps the first.
      entry->models.insert_or_assign(*model->code, info);
      if (compiled) entry->matchers.push_back(ModelMatcher{std::move(compiled), info});
    }
  }

  // The platform bills: the engine serves its models under every category of the provider.
  void add_unified(const AccountAiKey& key, const AccountEngine& binding,
                   const engine::Engine& engine, const std::string& secret,
                   const platform::Provider& provider, const std::vector<std::uint64_t>& ids,
                   Categories& categories) {
    const std::uint64_t provider_id = engine.provider_id;
    std::vector<std::string> names;
    // Only a missing or non-array value falls back to the catalog's categories. An array without
    // any strings leaves the names empty and ends up as "chat" alone.
    if (provider.abilities && provider.abilities->is_array()) {
      for (const auto& item : *provider.abilities) {
        if (item.is_string()) names.push_back(item.get<std::string>());
      }
    } else {
      names = catalog_.categories;
    }
    if (names.empty()) names.emplace_back("chat");

    std::unordered_map<std::string, ModelInfo> models;
    std::vector<ModelMatcher> matchers;
    for (const std::uint64_t id : ids) {
      const Model* model = nullptr;
      // Small ids are tried first as the provider's own number, the reverse of add_own: for
      // provider 7, id 12 means 700,000,012, and the catalog's plain 12 is used only if that is
      // absent.
      if (id < kProviderStride) model = find_model(provider_model_id(provider_id, id));
      if (model == nullptr) model = find_model(id);
      if (model == nullptr || !model->code) continue;

      // The model may belong to another provider than the engine; its own provider is recorded
      // when it has one.
      const ModelInfo info = model_info(*model, model->provider_id.value_or(provider_id));
      models.try_emplace(*model->code, info);
      auto compiled = pattern(model->matches);
      // The same model can be listed twice, for instance as 12 and as 700,000,012, and should be
      // matched only once.
      const bool listed = std::any_of(matchers.begin(), matchers.end(), [&](const ModelMatcher& m) {
        return m.model.model_id == model->id;
      });
      if (compiled && !listed) matchers.push_back(ModelMatcher{std::move(compiled), info});
    }

    for (const std::string& name : names) {
      std::vector<EngineInfo>& list = categories[name];
      // The engine may already be here through another binding or a repeated category name. Codes
      // it already has keep their info.
      if (EngineInfo* entry = find_engine(list, provider_id, binding.engine_id)) {
        for (const auto& [code, info] : models) entry->models.try_emplace(code, info);
        continue;
      }
      EngineInfo& entry = list.emplace_back(new_engine(key, binding, engine, secret));
      entry.models = models;
      // Copies share the compiled patterns through their pointers, so more categories do not mean
      // more compiling.
      entry.matchers = matchers;
    }
  }

  // The catalog, bindings and pass phrase are borrowed and must outlive the builder.
  const PlatformData& catalog_;
  const BindingTable& bindings_;
  const std::string_view pass_phrase_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> models_by_provider_;
  const std::vector<std::uint64_t> no_ids_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns_;
  std::unordered_set<std::uint64_t> engine_ids_;
};

}  // namespace

// Text that does not decrypt is taken as the key itself, so keys stored in plain form work too.
std::string decrypt_api_key(std::string_view text, std::string_view pass_phrase) {
  if (text.empty()) return {};
  auto plain = kel_utils::decrypt_with_mix(pass_phrase, text);
  return plain ? std::move(*plain) : std::string(text);
}

// Undoes up to two layers of encryption. Each failed step returns what the previous one gave, so
// plain, once-encrypted and twice-encrypted secrets are all accepted.
std::string AccountCache::decrypt_engine_secret(std::string_view text,
                                                std::string_view pass_phrase) {
  if (text.empty()) return {};
  auto first = kel_utils::decrypt_with_mix(pass_phrase, text);
  if (!first) return std::string(text);
  auto second = kel_utils::decrypt_with_mix(pass_phrase, *first);
  return second ? std::move(*second) : std::move(*first);
}

AccountCache AccountCache::from_caches(const PlatformData& catalog, const KeyTable& keys,
                                       const BindingTable& bindings, std::string_view pass_phrase) {
  AccountCache out;
  Builder builder(catalog, bindings, pass_phrase);
  for (const auto& [id, key] : keys) builder.add_key(key, out);
  out.engine_count = builder.engine_count();
  MOVRA_DEBUG("account_cache: built keys={} engine_count={}", out.engines_by_key.size(),
              out.engine_count);
  return out;
}

AccountCache AccountCache::from_hub_catalog(const PlatformData& catalog,
                                            const nlohmann::json& account,
                                            std::string_view pass_phrase) {
  return from_hub_catalog(catalog, catalog_lists::to_value(account), pass_phrase);
}

AccountCache AccountCache::from_hub_catalog(const PlatformData& catalog, const json::Value& account,
                                            std::string_view pass_phrase) {
  KeyTable keys;
  for (AccountAiKey& key : catalog_lists::read_all_or_nothing<AccountAiKey>(
           catalog_lists::member(account, "ai_keys"), "Account", "ai_keys", kLogTarget)) {
    // The id is copied out before the record is moved into the table. For a repeated id the last
    // record stays.
    const std::uint64_t id = key.id;
    keys.insert_or_assign(id, std::move(key));
  }
  BindingTable bindings;
  for (AccountEngine& binding : catalog_lists::read_all_or_nothing<AccountEngine>(
           catalog_lists::member(account, "ai_key_engines"), "Account", "ai_key_engines",
           kLogTarget)) {
    const std::uint64_t id = binding.id;
    bindings.insert_or_assign(id, std::move(binding));
  }

  AccountCache out = from_caches(catalog, keys, bindings, pass_phrase);
  // A missing, null or unreadable balance leaves the default in place and does not affect the keys
  // and engines already built.
  if (const json::Value* balance = catalog_lists::member(account, "balance");
      balance && !balance->is_null()) {
    if (Result<Balance> read = Balance::from_json(*balance)) out.balance = std::move(*read);
  }
  return out;
}

}  // namespace movra_hub_core::entity::ai_key::account_cache
