#include "movra_hub_gui_lib/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <kel_utils/json_text.hpp>

#include "movra_hub_core/log.hpp"

namespace movra_hub_gui_lib {

namespace {

constexpr std::string_view kLogTarget = "movra_hub_gui_lib::settings_store";

std::string os_error(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Creates `dir` and its missing ancestors as 0700 (the store holds the session token); failures
// show when the file is written.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> write_all(int fd, std::string_view data,
                                           const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error("cannot write", path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces `path` by a new file holding `text`: a private temporary file beside it, synced and
// renamed over it, so a reader sees the old file or the new one, never a part.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::string_view text) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  make_private_dirs(folder);
  std::string temp = path.string() + ".tmp-XXXXXX";
  Fd file{::mkstemp(temp.data())};  // mode 0600
  if (file.fd < 0) return std::unexpected(os_error("cannot create", temp));
  std::expected<void, std::string> done = write_all(file.fd, text, temp);
  if (done && ::fsync(file.fd) != 0) done = std::unexpected(os_error("cannot sync", temp));
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) {
    done = std::unexpected(os_error("cannot replace", path));
  }
  if (!done) {
    ::unlink(temp.c_str());
    return done;
  }
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

using Ordered = nlohmann::ordered_json;

// The object with its own keys in byte order; each value keeps its members' order.
Ordered keys_in_byte_order(Ordered object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  if (std::is_sorted(keys.begin(), keys.end())) return object;
  std::sort(keys.begin(), keys.end());
  Ordered sorted = Ordered::object();
  for (const std::string& key : keys) sorted[key] = std::move(object[key]);
  return sorted;
}

// Members' texts by key, for values whose text is kept.
using Texts = std::map<std::string, std::string, std::less<>>;

// Where the JSON string starting at `at` (its opening quote) ends, past its closing quote.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of each member of `object_text`, a JSON object already read whole without error:
// keys decoded, values as they stand in it (a key given twice keeps its last, as the reader does).
Texts member_texts(std::string_view text) {
  Texts texts;
  std::size_t i = text.find('{');
  if (i == std::string_view::npos) return texts;
  ++i;
  auto skip_space = [&] {
    while (i < text.size() && json_space(text[i])) ++i;
  };
  for (;;) {
    skip_space();
    if (i >= text.size() || text[i] != '"') return texts;
    const std::size_t key_end = string_end(text, i);
    Ordered key = Ordered::parse(text.substr(i, key_end - i), nullptr, false);
    i = key_end;
    skip_space();
    ++i;  // the colon
    skip_space();
    const std::size_t begin = i;
    int depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      } else if (depth == 0 && (c == ',' || c == '}')) {
        break;
      }
    }
    std::size_t end = i;
    while (end > begin && json_space(text[end - 1])) --end;
    if (key.is_string())
      texts.insert_or_assign(key.get<std::string>(), text.substr(begin, end - begin));
    if (i >= text.size() || text[i] == '}') return texts;
    ++i;  // the comma
  }
}

// A value's text the store reads back: one JSON value that the project's reader takes (its
// limits and refusals) and that the order-keeping reader reads the same way.
std::optional<Ordered> readable(std::string_view text) {
  if (!kel_utils::parse_json_text(text)) return std::nullopt;
  Ordered parsed = Ordered::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

struct Read {
  Ordered object = Ordered::object();
  Texts texts;
};

Read read_object(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream stream;
  stream << in.rdbuf();
  const std::string text = std::move(stream).str();
  std::optional<Ordered> parsed = readable(text);
  if (!parsed || !parsed->is_object()) return {};
  Read read{keys_in_byte_order(std::move(*parsed)), member_texts(text)};
  // A member whose text was not found as read stands as written from its value.
  std::erase_if(read.texts, [&](const auto& member) {
    return !read.object.contains(member.first) ||
           readable(member.second) != read.object[member.first];
  });
  return read;
}

// The object's text: each member's kept text where there is one.
std::string object_text(const Ordered& object, const Texts& texts) {
  if (texts.empty()) return object.dump();
  std::string out = "{";
  for (const auto& [key, value] : object.items()) {
    if (out.size() > 1) out += ',';
    out += Ordered(key).dump();
    out += ':';
    const auto kept = texts.find(key);
    out += kept != texts.end() ? kept->second : value.dump();
  }
  out += '}';
  return out;
}

}  // namespace

struct SettingsStore::Inner : std::enable_shared_from_this<Inner> {
  std::filesystem::path path;
  boost::asio::any_io_executor executor;
  std::chrono::milliseconds save_delay{};

  mutable std::mutex mutex;  // the object, the kept texts and the change count
  Ordered object = Ordered::object();
  Texts texts;
  std::uint64_t changes = 0;

  std::mutex save_mutex;  // one write at a time, each of a copy taken after the previous one

  std::expected<void, std::string> save() {
    std::lock_guard saving(save_mutex);
    std::string text;
    {
      std::lock_guard lock(mutex);
      text = object_text(object, texts);
    }
    return write_atomically(path, text);
  }

  // Saves `save_delay` after this change unless another change follows in the meantime. Called
  // with `mutex` held.
  void schedule_save() {
    const std::uint64_t change = ++changes;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, save_delay);
    timer->async_wait([self = shared_from_this(), timer, change](boost::system::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->mutex);
        if (self->changes != change) return;
      }
      if (auto saved = self->save(); !saved) {
        MOVRA_WARN("Failed to save the settings store: {}", saved.error());
      }
    });
  }
};

std::shared_ptr<SettingsStore> SettingsStore::open(std::filesystem::path file,
                                                   boost::asio::any_io_executor executor,
                                                   std::chrono::milliseconds save_delay) {
  auto inner = std::make_shared<Inner>();
  Read read = read_object(file);
  inner->object = std::move(read.object);
  inner->texts = std::move(read.texts);
  inner->path = std::move(file);
  inner->executor = std::move(executor);
  inner->save_delay = save_delay;
  return std::shared_ptr<SettingsStore>(new SettingsStore(std::move(inner)));
}

SettingsStore::~SettingsStore() = default;

const std::filesystem::path& SettingsStore::path() const { return inner_->path; }

std::optional<nlohmann::json> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->object.find(key);
  if (it == inner_->object.end()) return std::nullopt;
  return nlohmann::json(*it);
}

std::optional<nlohmann::ordered_json> SettingsStore::get_as_set(std::string_view key) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->object.find(key);
  if (it == inner_->object.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> SettingsStore::get_text(std::string_view key) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->object.find(key);
  if (it == inner_->object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> SettingsStore::get_text_of(std::string_view key) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->object.find(key);
  if (it == inner_->object.end()) return std::nullopt;
  const auto kept = inner_->texts.find(key);
  return kept != inner_->texts.end() ? kept->second : it->dump();
}

std::vector<std::pair<std::string, std::string>> SettingsStore::entries_as_text() const {
  std::lock_guard lock(inner_->mutex);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : inner_->object.items()) {
    const auto kept = inner_->texts.find(key);
    out.emplace_back(key, kept != inner_->texts.end() ? kept->second : value.dump());
  }
  return out;
}

nlohmann::json SettingsStore::entries() const {
  std::lock_guard lock(inner_->mutex);
  return nlohmann::json(inner_->object);
}

nlohmann::ordered_json SettingsStore::entries_as_set() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->object;
}

void SettingsStore::set(std::string_view key, nlohmann::json value) {
  set_keeping_order(key, nlohmann::ordered_json(std::move(value)));
}

void SettingsStore::set_keeping_order(std::string_view key, nlohmann::ordered_json value) {
  std::lock_guard lock(inner_->mutex);
  const bool added = !inner_->object.contains(key);
  inner_->object[std::string(key)] = std::move(value);
  if (added) inner_->object = keys_in_byte_order(std::move(inner_->object));
  if (auto kept = inner_->texts.find(key); kept != inner_->texts.end()) inner_->texts.erase(kept);
  inner_->schedule_save();
}

bool SettingsStore::set_text(std::string_view key, std::string text) {
  std::optional<Ordered> value = readable(text);
  if (!value) return false;
  std::lock_guard lock(inner_->mutex);
  const bool added = !inner_->object.contains(key);
  inner_->object[std::string(key)] = std::move(*value);
  if (added) inner_->object = keys_in_byte_order(std::move(inner_->object));
  inner_->texts.insert_or_assign(std::string(key), std::move(text));
  inner_->schedule_save();
  return true;
}

bool SettingsStore::erase(std::string_view key) {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->object.find(key);
  if (it == inner_->object.end()) return false;
  inner_->object.erase(it);
  if (auto kept = inner_->texts.find(key); kept != inner_->texts.end()) inner_->texts.erase(kept);
  inner_->schedule_save();
  return true;
}

std::expected<void, std::string> SettingsStore::save() { return inner_->save(); }

}  // namespace movra_hub_gui_lib
