#include "movra_hub_gui_lib/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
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

Ordered read_object(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Ordered::object();
  std::stringstream text;
  text << in.rdbuf();
  // Checked by the project's reader first (its limits and refusals), then read keeping order.
  auto checked = kel_utils::parse_json_text(text.str());
  if (!checked || !checked->is_object()) return Ordered::object();
  Ordered parsed = Ordered::parse(text.str(), nullptr, false);
  if (!parsed.is_object()) return Ordered::object();
  return keys_in_byte_order(std::move(parsed));
}

}  // namespace

struct SettingsStore::Inner : std::enable_shared_from_this<Inner> {
  std::filesystem::path path;
  boost::asio::any_io_executor executor;
  std::chrono::milliseconds save_delay{};

  mutable std::mutex mutex;  // the object and the change count
  Ordered object = Ordered::object();
  std::uint64_t changes = 0;

  std::mutex save_mutex;  // one write at a time, each of a copy taken after the previous one

  std::expected<void, std::string> save() {
    std::lock_guard saving(save_mutex);
    std::string text;
    {
      std::lock_guard lock(mutex);
      text = object.dump();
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
  inner->object = read_object(file);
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
  inner_->schedule_save();
}

bool SettingsStore::erase(std::string_view key) {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->object.find(key);
  if (it == inner_->object.end()) return false;
  inner_->object.erase(it);
  inner_->schedule_save();
  return true;
}

std::expected<void, std::string> SettingsStore::save() { return inner_->save(); }

}  // namespace movra_hub_gui_lib
