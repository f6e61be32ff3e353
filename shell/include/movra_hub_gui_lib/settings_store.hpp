#pragma once
// The settings store "config.json" in the application data folder: one JSON object of keys to
// values, shared in memory by the shell's commands and the page, so each side sees the other's
// changes at once, saved or not. A change is written to the file by itself a short delay after
// the last change (the page also saves explicitly after its own writes).
//
// Values keep the order of their members as they were set (a record in its declared order, a
// platform value as received); the store's own keys are kept in byte order. A value set as its
// text (set_text) and every value read from the file keep their text byte for byte (numbers
// beyond 64 bits, "1.50", "-0"), in memory, in the file and in get_text_of.
//
// The file is written whole and atomically (a private temporary file, synced, then renamed over
// it) with mode 0600, in a folder created 0700: it holds the session token. Nothing here logs a
// key's value.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace movra_hub_gui_lib {

inline constexpr std::string_view kSettingsFile = "config.json";
inline constexpr std::chrono::milliseconds kSaveDelay{100};

class SettingsStore {
 public:
  // The store kept in `file`, read now: a missing or unreadable file, or one that holds no JSON
  // object, gives an empty store. Automatic saves run on `executor`.
  static std::shared_ptr<SettingsStore> open(std::filesystem::path file,
                                             boost::asio::any_io_executor executor,
                                             std::chrono::milliseconds save_delay = kSaveDelay);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const;

  // A copy of the key's value, or nothing when it is absent.
  std::optional<nlohmann::json> get(std::string_view key) const;
  // The text of the key when it holds a JSON text.
  std::optional<std::string> get_text(std::string_view key) const;
  // Every key and value.
  nlohmann::json entries() const;
  // The same, with the members of each value in the order they were set.
  std::optional<nlohmann::ordered_json> get_as_set(std::string_view key) const;
  nlohmann::ordered_json entries_as_set() const;

  // The key's value as JSON text: its own text where it is kept, else as written from the
  // value; nothing when the key is absent.
  std::optional<std::string> get_text_of(std::string_view key) const;
  // Every key (in byte order) with its value's text, as get_text_of.
  std::vector<std::pair<std::string, std::string>> entries_as_text() const;

  // Changes the in-memory object and schedules the automatic save.
  void set(std::string_view key, nlohmann::json value);
  void set_keeping_order(std::string_view key, nlohmann::ordered_json value);
  // Sets the key to the JSON value `text` and keeps that text as it is; false, and nothing
  // changed, when the text is not one JSON value the store would read back from its file.
  bool set_text(std::string_view key, std::string text);
  // Removes the key (true when it was there); schedules the automatic save when it was.
  bool erase(std::string_view key);

  // Writes the file now; the error names the file and the cause.
  std::expected<void, std::string> save();

 private:
  struct Inner;
  explicit SettingsStore(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace movra_hub_gui_lib
