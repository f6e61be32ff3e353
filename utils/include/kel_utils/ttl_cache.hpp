#pragma once
// Expiring in-memory cache. Values are held as encoded bytes (length prefix + compact JSON), each
// with an expiry of its own on the wall clock; the cache may also drop an entry a fixed time after
// its insertion, counted on a monotonic clock. Safe for concurrent use without outside locks.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kel_utils/json_text.hpp"

namespace kel_utils {

// Seconds since 1970-01-01T00:00:00Z; 0 when the system clock reads earlier.
std::uint64_t get_utc_unix_time();

// The shortest length prefix for `length`: one byte up to 250, else 0xFB/0xFC/0xFD followed by
// 2/4/8 little-endian bytes.
void append_length_prefix(std::string& out, std::uint64_t length);

// The payload that a length prefix announces; bytes after it are ignored. Longer prefix forms
// than needed are accepted.
std::expected<std::string_view, std::string> read_length_prefixed(std::string_view bytes);

// How a value type is held in a TtlCache. The default goes through the type's nlohmann
// to_json/from_json; a record with its own JSON writer or reader specialises this.
template <class T>
struct CacheValue {
  static std::expected<std::string, std::string> encode(const T& value) {
    std::string json;
    try {
      json = nlohmann::json(value).dump();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    std::string out;
    out.reserve(json.size() + 9);
    append_length_prefix(out, json.size());
    out += json;
    return out;
  }

  static std::expected<T, std::string> decode(std::string_view bytes) {
    auto payload = read_length_prefixed(bytes);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto json = parse_json_text(*payload);
    if (!json) return std::unexpected(std::move(json.error()));
    try {
      return json->template get<T>();
    } catch (const std::exception& e) {
      return std::unexpected(json_error_text(e.what()));
    }
  }
};

struct CacheEntry {
  std::string encoded;
  std::uint64_t expire_at = 0;  // Unix seconds from which the entry is invalid; 0: no own expiry
};

// Injectable for tests.
struct CacheClocks {
  std::function<std::uint64_t()> utc_seconds = get_utc_unix_time;
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
};

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class TtlCache {
 public:
  // `time_to_live`: how long after its insertion the cache drops an entry by itself; none keeps
  // entries until their own expiry is seen by `get`.
  explicit TtlCache(std::optional<std::chrono::seconds> time_to_live = std::nullopt,
                    CacheClocks clocks = {})
      : time_to_live_(time_to_live), clocks_(std::move(clocks)) {}

  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  // Absent when never stored, dropped, or past its own expiry (then also removed). A value that
  // does not decode gives the decoder's error and stays stored.
  template <class V>
  std::expected<std::optional<V>, std::string> get(const K& key) {
    std::string encoded;
    {
      Shard& shard = shard_for(key);
      std::lock_guard lock(shard.mutex);
      auto it = shard.map.find(key);
      if (it == shard.map.end()) return std::nullopt;
      if (dropped(it->second, clocks_.monotonic())) {
        shard.map.erase(it);
        return std::nullopt;
      }
      const std::uint64_t expire_at = it->second.entry.expire_at;
      if (expire_at != 0 && clocks_.utc_seconds() >= expire_at) {
        shard.map.erase(it);
        return std::nullopt;
      }
      encoded = it->second.entry.encoded;
    }
    auto value = CacheValue<V>::decode(encoded);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<V>(std::move(*value));
  }

  // Stores `value` with an own expiry `ttl` seconds from now (0: none), replacing any entry under
  // `key` and restarting its cache-level time-to-live. An encode error stores nothing.
  template <class V>
  std::expected<void, std::string> insert(K key, const V& value, std::uint64_t ttl) {
    std::uint64_t expire_at = 0;
    if (ttl != 0) {
      const std::uint64_t now = clocks_.utc_seconds();
      expire_at = now > UINT64_MAX - ttl ? UINT64_MAX : now + ttl;
    }
    auto encoded = CacheValue<V>::encode(value);
    if (!encoded) return std::unexpected(std::move(encoded.error()));

    const auto now = clocks_.monotonic();
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    sweep(shard, now);
    shard.map.insert_or_assign(std::move(key),
                               Slot{CacheEntry{std::move(*encoded), expire_at}, now});
    return {};
  }

 private:
  struct Slot {
    CacheEntry entry;
    std::chrono::steady_clock::time_point stored_at;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<K, Slot, Hash, Eq> map;
    std::size_t inserts_since_sweep = 0;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_for(const K& key) { return shards_[Hash{}(key) % kShards]; }

  bool dropped(const Slot& slot, std::chrono::steady_clock::time_point now) const {
    return time_to_live_ && now - slot.stored_at >= *time_to_live_;
  }

  // Entries that are never read again would otherwise stay for ever: once the inserts since the
  // last sweep reach the shard's size, drop what the cache-level time-to-live has ended. This
  // keeps the cost per insert constant on average.
  void sweep(Shard& shard, std::chrono::steady_clock::time_point now) {
    if (!time_to_live_ || ++shard.inserts_since_sweep < std::max<std::size_t>(shard.map.size(), 64))
      return;
    shard.inserts_since_sweep = 0;
    std::erase_if(shard.map, [&](const auto& item) { return dropped(item.second, now); });
  }

  std::optional<std::chrono::seconds> time_to_live_;
  CacheClocks clocks_;
  std::array<Shard, kShards> shards_;
};

}  // namespace kel_utils
