/*
 * Answers the page's plugin commands, named like "plugin:fs|exists", with a JSON text or an error
 * text through a reply callback. Plugins::call looks the name up in the grants first and then
 * routes it by module: store, path, fs and "fetch" work is posted to the shell's executor, the
 * later HTTP steps run there as coroutines, and window and dialog commands go to the window port.
 * All of them share one State, held by shared pointers so that pending work can outlive the
 * Plugins object; its mutex guards the files picked in the save dialog and the open HTTP
 * exchanges. An HTTP request takes several calls in order: "fetch" registers it and returns an id,
 * "fetch_send" sends it, and "fetch_read_body" is repeated until it reports done. A file picked in
 * the save dialog becomes writable for later file commands.
 */
#include "movra_hub_gui_lib/app/plugins.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <kel_utils/base64.hpp>
#include <movra_hub_core/entity/config.hpp>
#include <movra_hub_core/http/client.hpp>
#include <movra_hub_core/http/text.hpp>

#include "movra_hub_gui_lib/app/scoped_files.hpp"
#include "movra_hub_gui_lib/shell.hpp"

namespace movra_hub_gui_lib::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace http = movra_hub_core::http;

constexpr std::string_view kAppName = "Movra Hub";
constexpr std::string_view kAppVersion = "0.1.0";

// Texts that are not UTF-8 (a file's bytes) are written with replacement characters instead of
// throwing on a worker thread.
CommandResult ok(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
// Takes ordered_json, which keeps object members in insertion order where plain json sorts them by
// key.
CommandResult ok_as_set(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
CommandResult fail(std::string text) { return std::unexpected(std::move(text)); }

// A text member of the arguments, or an error text naming it.
std::expected<std::string, std::string> text_arg(const json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return std::unexpected(fmt::format("missing text `{}`", key));
  return it->get<std::string>();
}

// Accepts only JSON integers held as unsigned: 7 passes, while -1, 7.0 and "7" give the error
// text.
std::expected<std::uint64_t, std::string> id_arg(const json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned())
    return std::unexpected(fmt::format("missing id `{}`", key));
  return it->get<std::uint64_t>();
}

std::string forbidden(const fs::path& p) { return fmt::format("forbidden path: {}", p.string()); }

// The whole of a regular file.
std::optional<std::string> read_all(int fd) {
  struct stat st {};
  // Descriptors are opened with O_NONBLOCK, so a FIFO or a device can get this far; it is turned
  // away here before any read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any data was read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// One write may take only part of the bytes, so the view shrinks by what was accepted: if 65536 of
// 100000 bytes go out, the next round starts with the remaining 34464. Empty input succeeds
// without a write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The entries of an opened folder; a link is reported as one, never followed.
std::optional<json> list_directory(Fd dir) {
  DIR* stream = ::fdopendir(dir.get());
  if (!stream) return std::nullopt;
  dir.release();  // the stream owns it now
  json list = json::array();
  // readdir returns null both at the end and on an error, and sets errno only for the error, so
  // errno has to be zero before the call for the two to be told apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    list.push_back({{"name", std::string(name)},
                    {"isDirectory", S_ISDIR(st.st_mode)},
                    {"isFile", S_ISREG(st.st_mode)},
                    {"isSymlink", S_ISLNK(st.st_mode)}});
    errno = 0;
  }
  const bool failed = errno != 0;
  ::closedir(stream);
  if (failed) return std::nullopt;
  return list;
}

}  // namespace

// One HTTP request of the page, from "fetch" to the end of its body.
struct HttpExchange {
  http::Request request;
  // Set by the cancel commands and looked at by fetch_send once the client has come back with a
  // result.
  std::atomic<bool> cancelled{false};
  std::optional<http::ResponseStream> body;  // after fetch_send succeeded
  // True while a fetch_read_body waits for a chunk; it keeps a second read, or a cancel, off the
  // stream in the meantime.
  std::atomic<bool> reading{false};
};

// Posted work, coroutines and dialog callbacks each hold a shared pointer to this object, so it
// must be created through make_shared, as the Plugins constructor does; shared_from_this would
// throw otherwise.
struct Plugins::State : std::enable_shared_from_this<Plugins::State> {
  std::shared_ptr<Shell> shell;
  std::shared_ptr<WindowPort> window;
  PluginOptions options;
  http::Client client;

  std::mutex mutex;                    // guards the members below
  std::vector<fs::path> chosen_files;  // handed out by the save dialog: writable for the run
  std::map<std::uint64_t, std::shared_ptr<HttpExchange>> exchanges;
  // Ids count up from 1 and are not handed out again, so an id whose exchange was forgotten finds
  // nothing rather than a newer request.
  std::uint64_t next_id = 1;

  State(std::shared_ptr<Shell> s, std::shared_ptr<WindowPort> w, PluginOptions o)
      : shell(std::move(s)),
        window(std::move(w)),
        options(std::move(o)),
        client(shell->executor()) {}

  // Runs `work` on the shell's executor and answers with its result.
  template <class F>
  void later(Reply done, F work) {
    boost::asio::post(shell->executor(), [self = shared_from_this(), done = std::move(done),
                                          work = std::move(work)]() mutable { done(work(*self)); });
  }

  // Null when the store cannot be opened; the reason is dropped, and callers answer with a fixed
  // text of their own.
  std::shared_ptr<SettingsStore> store() {
    auto opened = shell->open_store();
    return opened ? *opened : nullptr;
  }

  // Built anew from the configuration on each call, so a changed platform URL or proxy address
  // counts from the next check on. The default platform's origin is included even when another URL
  // is stored, and a stored URL without a usable origin adds nothing.
  WebScope web_scope() const {
    WebScope scope;
    const movra_hub_core::entity::Config config = shell->load_config();
    if (auto o = origin_of(movra_hub_core::entity::Config::default_config().api_url_or_default()))
      scope.origins.push_back(*o);
    if (config.api_url)
      if (auto o = origin_of(*config.api_url)) scope.origins.push_back(*o);
    scope.origins.push_back(proxy_origin(config.proxy_addr ? *config.proxy_addr : ""));
    return scope;
  }

  // Returns a copy, so the mutex is held only for the copying and not during the file work that
  // follows. The dialog callback may append to chosen_files from another thread meanwhile.
  std::vector<fs::path> write_roots() {
    std::vector<fs::path> roots{options.download_dir};
    std::lock_guard lock(mutex);
    roots.insert(roots.end(), chosen_files.begin(), chosen_files.end());
    return roots;
  }
  std::vector<fs::path> read_roots() const { return {options.resource_dir}; }

  // Hands out shared ownership: a coroutine waiting on an exchange keeps it alive even when
  // another call forgets the id. The mutex covers only the map, not the exchange's own members.
  std::shared_ptr<HttpExchange> exchange(std::uint64_t id) {
    std::lock_guard lock(mutex);
    const auto it = exchanges.find(id);
    return it == exchanges.end() ? nullptr : it->second;
  }
  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    exchanges.erase(id);
  }

  // ---- settings store ----
  CommandResult store_call(std::string_view command, const json& args) {
    // There is just one store, so both commands merely check that its name matches and that it
    // opens, and answer the constant 1. The commands below take no notice of which id the page
    // passes back.
    if (command == "load" || command == "get_store") {
      auto path = text_arg(args, "path");
      if (!path) return fail(path.error());
      if (*path != kSettingsFile) return fail(fmt::format("store {} is not available", *path));
      if (!store()) return fail("the settings store cannot be opened");
      return ok(1);
    }
    auto s = store();
    if (!s) return fail("the settings store cannot be opened");
    using Ordered = nlohmann::ordered_json;
    if (command == "get") {
      auto key = text_arg(args, "key");
      if (!key) return fail(key.error());
      // The value's own text: a platform value reaches the page as it was received.
      const std::optional<std::string> value = s->get_text_of(*key);
      // Put together as text, since parsing and dumping the value again could change its spelling.
      // A value text of 5 gives [5,true], and null gives [null,true], which the page can tell from
      // the [null,false] of a missing key.
      return value ? "[" + *value + ",true]" : std::string("[null,false]");
    }
    if (command == "set") {
      auto key = text_arg(args, "key");
      if (!key) return fail(key.error());
      // A missing `value` is stored as null. The contains test is needed because operator[] on a
      // const object requires the key to exist.
      s->set(*key, args.contains("value") ? args["value"] : json(nullptr));
      return ok(nullptr);
    }
    if (command == "has") {
      auto key = text_arg(args, "key");
      if (!key) return fail(key.error());
      return ok(s->get(*key).has_value());
    }
    if (command == "delete") {
      auto key = text_arg(args, "key");
      if (!key) return fail(key.error());
      return ok(s->erase(*key));
    }
    // A copy of the entries, so "clear" can erase from the store while it walks this list.
    const std::vector<std::pair<std::string, std::string>> all = s->entries_as_text();
    if (command == "keys" || command == "values" || command == "entries") {
      // The values are JSON texts already and go in unchanged; only the keys need quoting and
      // escaping. With a = 1 and b = [2], "keys" gives ["a","b"], "values" gives [1,[2]] and
      // "entries" gives [["a",1],["b",[2]]].
      std::string list = "[";
      for (const auto& [k, v] : all) {
        // A size above 1 means that something follows the opening bracket, so a comma is due
        // before the next item.
        if (list.size() > 1) list += ',';
        if (command == "keys") {
          list += ok_as_set(Ordered(k)).value();
        } else if (command == "values") {
          list += v;
        } else {
          list += "[" + ok_as_set(Ordered(k)).value() + "," + v + "]";
        }
      }
      return list + "]";
    }
    if (command == "length") return ok(all.size());
    if (command == "clear" || command == "reset") {
      for (const auto& [k, v] : all) s->erase(k);
      return ok(nullptr);
    }
    if (command == "save") {
      auto saved = s->save();
      if (!saved) return fail(saved.error());
      return ok(nullptr);
    }
    return fail(not_allowed_error(fmt::format("plugin:store|{}", command)));
  }

  // ---- paths ----
  CommandResult path_call(std::string_view command, const json& args) {
    if (command == "resolve_directory") {
      const auto it = args.find("directory");
      if (it == args.end() || !it->is_string()) return fail("missing text `directory`");
      const std::string which = it->get<std::string>();
      fs::path base;
      if (which == "Resource")
        base = options.resource_dir;
      else if (which == "Download")
        base = options.download_dir;
      else if (which == "AppData")
        base = options.app_data_dir;
      else
        return fail(fmt::format("unknown directory: {}", which));
      // A folder left unset in the options is answered like an unknown one; otherwise the page's
      // `path` would be joined to nothing and come back as a bare relative path.
      if (base.empty()) return fail(fmt::format("unknown directory: {}", which));
      if (const auto p = args.find("path"); p != args.end() && p->is_string())
        base /= p->get<std::string>();
      // Normalizing resolves `.` and `..` by text alone, without looking at links: /data/x joined
      // with ../y becomes /data/y.
      return ok(base.lexically_normal().string());
    }
    if (command == "join" || command == "resolve") {
      const auto it = args.find("paths");
      if (it == args.end() || !it->is_array()) return fail("missing list `paths`");
      fs::path joined;
      for (const json& part : *it) {
        if (!part.is_string()) return fail("`paths` holds a value that is not a text");
        // An absolute part replaces what was joined before it: "a", "/b", "c" gives /b/c.
        joined /= part.get<std::string>();
      }
      // "resolve" differs from "join" only here: a relative result is put below the process's
      // current directory.
      if (command == "resolve") joined = fs::absolute(joined);
      return ok(joined.lexically_normal().string());
    }
    auto path = text_arg(args, "path");
    if (!path) return fail(path.error());
    const fs::path p(*path);
    if (command == "normalize") return ok(p.lexically_normal().string());
    if (command == "basename") return ok(p.filename().string());
    if (command == "dirname") return ok(p.parent_path().string());
    if (command == "extname") {
      const std::string ext = p.extension().string();
      // extension() includes the dot, so "report.tar.gz" gives ".gz" and then "gz". The empty case
      // is kept apart because substr(1) on an empty string throws.
      return ok(ext.empty() ? ext : ext.substr(1));
    }
    if (command == "is_absolute") return ok(p.is_absolute());
    return fail(not_allowed_error(fmt::format("plugin:path|{}", command)));
  }

  // ---- files ----
  // The allow-list's scope of the command decides where its path may lie. The path is refused
  // before anything else when it holds a NUL or control character; then it is matched as text,
  // and the file is opened beneath its folder without following links (scoped_files.hpp), so
  // what was checked is what is read or written.
  CommandResult fs_call(std::string_view command, Scope scope, const json& args) {
    auto path = text_arg(args, "path");
    if (!path) return fail(path.error());
    const fs::path p(*path);
    if (!path_text_allowed(*path)) return fail(forbidden(p));
    // Only the download scope gets the writable folders and the files picked in the save dialog;
    // any other scope is limited to the resource folder.
    const std::vector<fs::path> roots =
        scope == Scope::kDownloadFolder ? write_roots() : read_roots();
    if (!path_in_scope(p, roots)) return fail(forbidden(p));
    // A path found to leave its folder only while being opened gets the same answer as one refused
    // by its text. For system errors the page learns the operation and the path, but not the
    // errno.
    auto refused = [&](const ScopeError& e, std::string_view what) {
      if (e.kind == ScopeError::kOutside) return fail(forbidden(p));
      return fail(fmt::format("failed to {} at path: {}", what, p.string()));
    };
    if (command == "write_text_file") {
      const auto data = args.find("data");
      if (data == args.end() || !data->is_string()) return fail("missing text `data`");
      // Created or opened without O_TRUNC: a file that is not a regular one (a FIFO, a device)
      // is refused before anything is cut.
      auto file = open_in_scope(p, roots, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
      if (!file) return refused(file.error(), "write file");
      struct stat st {};
      if (::fstat(file->get(), &st) != 0)
        return refused({ScopeError::kSystem, errno}, "write file");
      // A second name of the file may stand outside the folder (a hard link planted inside it):
      // writing would change that file too.
      if (S_ISREG(st.st_mode) && st.st_nlink > 1) return fail(forbidden(p));
      // The order matters: the file's type is tested before the cut, and the cut comes before the
      // write. Without the cut, 3 bytes written over a 10-byte file would leave 7 old ones behind.
      // A write that fails midway leaves the file shortened, as the old content is gone by then.
      if (!S_ISREG(st.st_mode) || ::ftruncate(file->get(), 0) != 0 ||
          !write_all(file->get(), data->get_ref<const std::string&>()))
        return fail(fmt::format("failed to write file at path: {}", p.string()));
      return ok(nullptr);
    }
    if (command == "exists") {
      // O_PATH asks for no read permission on the file itself, so an unreadable file still counts
      // as existing.
      auto file = open_in_scope(p, roots, O_PATH);
      if (!file && file.error().kind == ScopeError::kOutside) return fail(forbidden(p));
      // Any system error other than leaving the folder is answered with false, not only a missing
      // file.
      return ok(file.has_value());
    }
    if (command == "read_text_file" || command == "read_file") {
      // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; read_all
      // then refuses it.
      auto file = open_in_scope(p, roots, O_RDONLY | O_NONBLOCK);
      if (!file) return refused(file.error(), "open file");
      auto bytes = read_all(file->get());
      if (!bytes) return fail(fmt::format("failed to read file at path: {}", p.string()));
      // Raw bytes cannot travel in a JSON text, so "read_file" sends base64: the bytes "abc"
      // arrive as "YWJj". "read_text_file" sends the text itself, with invalid UTF-8 replaced.
      if (command == "read_file") return ok(kel_utils::base64_encode(*bytes));
      return ok(*bytes);
    }
    if (command == "read_dir") {
      auto dir = open_in_scope(p, roots, O_RDONLY | O_DIRECTORY);
      if (!dir) return refused(dir.error(), "read directory");
      auto list = list_directory(std::move(*dir));
      if (!list) return fail(fmt::format("failed to read directory at path: {}", p.string()));
      return ok(*list);
    }
    if (command == "mkdir") {
      // With `recursive`, missing parents are made and an existing folder is a success; without it
      // the parents must exist and the last folder must be new.
      auto made = make_directory_in_scope(p, roots, args.value("recursive", false));
      if (!made) return refused(made.error(), "create directory");
      return ok(nullptr);
    }
    return fail(not_allowed_error(fmt::format("plugin:fs|{}", command)));
  }

  // ---- HTTP ----
  CommandResult fetch(const json& args) {
    const auto config = args.find("clientConfig");
    if (config == args.end() || !config->is_object()) return fail("missing object `clientConfig`");
    http::Request request;
    auto url = text_arg(*config, "url");
    if (!url) return fail(url.error());
    if (!url_in_scope(*url, web_scope())) return fail(url_not_allowed_error(*url));
    request.url = *url;
    request.method = config->value("method", std::string("GET"));
    if (!http::is_token(request.method))
      return fail(fmt::format("invalid method: {}", request.method));
    if (const auto headers = config->find("headers"); headers != config->end()) {
      if (!headers->is_array()) return fail("`headers` is not a list");
      for (const json& pair : *headers) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return fail("a header is not a [name, value] pair");
        std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
        if (!http::is_token(name)) return fail(fmt::format("invalid header name: {}", name));
        // A line break in the value could start a header of its own. The length 3 is given
        // explicitly because a view made from the bare literal would end before the NUL and leave
        // it out of the search.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
          return fail(fmt::format("invalid header value of {}", name));
        request.headers.push_back({std::move(name), std::move(value)});
      }
    }
    // A body that is not a text is left out without an error, and likewise a connectTimeout that
    // is not an unsigned number leaves the request's own default.
    if (const auto body = config->find("body"); body != config->end() && body->is_string())
      request.body = body->get<std::string>();
    if (const auto t = config->find("connectTimeout");
        t != config->end() && t->is_number_unsigned())
      request.connect_timeout = std::chrono::milliseconds(t->get<std::uint64_t>());
    auto exchange = std::make_shared<HttpExchange>();
    exchange->request = std::move(request);
    std::lock_guard lock(mutex);
    const std::uint64_t id = next_id++;
    exchanges.emplace(id, std::move(exchange));
    return ok(id);
  }

  boost::asio::awaitable<void> fetch_send(std::uint64_t id, Reply done) {
    auto exchange = this->exchange(id);
    // An exchange that already has its body was answered before; sending it again would replace a
    // stream the page may be reading, so it is treated like an unknown id.
    if (!exchange || exchange->body) {
      done(fail(fmt::format("no request {}", id)));
      co_return;
    }
    // The scope is read again: the stored platform URL or proxy address may have changed.
    if (!url_in_scope(exchange->request.url, web_scope())) {
      forget(id);
      done(fail(url_not_allowed_error(exchange->request.url)));
      co_return;
    }
    auto sent = co_await client.send(exchange->request);
    // Tested before the result, so a cancelled request reports the cancellation whether the send
    // itself succeeded or failed.
    if (exchange->cancelled) {
      forget(id);
      done(fail("Request cancelled"));
      co_return;
    }
    if (!sent) {
      forget(id);
      done(fail(sent.error()));
      co_return;
    }
    // A list of pairs instead of an object, so that a header sent several times keeps each of its
    // values.
    json headers = json::array();
    for (const http::Header& h : sent->headers()) headers.push_back(json::array({h.name, h.value}));
    json answer = {{"status", sent->status()},
                   {"statusText", std::string(http::reason_phrase(sent->status()))},
                   {"url", exchange->request.url},
                   {"headers", std::move(headers)},
                   {"rid", id}};
    // The stream is stored before the reply goes out, since the page may ask for the body as soon
    // as it has the answer. It is moved only after the status and headers were taken from it.
    exchange->body.emplace(std::move(*sent));
    done(ok(answer));
  }

  // Answers with one chunk per call. The exchange is forgotten at the end of the body or on an
  // error, so a further read with that id is refused.
  boost::asio::awaitable<void> fetch_read_body(std::uint64_t id, Reply done) {
    auto exchange = this->exchange(id);
    if (!exchange || !exchange->body) {
      done(fail(fmt::format("no response body {}", id)));
      co_return;
    }
    // Sets the flag and tests its old value in one step, so of two simultaneous calls only one
    // gets to read.
    if (exchange->reading.exchange(true)) {
      done(fail("the body is being read already"));
      co_return;
    }
    auto chunk = co_await exchange->body->next_chunk();
    // Cleared before the reply, or a page that asks for the next chunk straight away could be
    // refused.
    exchange->reading = false;
    // There are three outcomes: an error, an empty optional for the end of the body, and a chunk
    // of bytes.
    if (!chunk) {
      forget(id);
      done(fail(chunk.error()));
    } else if (!*chunk) {
      forget(id);
      done(ok({{"done", true}}));
    } else {
      done(ok({{"done", false}, {"data", kel_utils::base64_encode(**chunk)}}));
    }
  }

  void http_call(std::string_view command, const json& args, Reply done) {
    if (command == "fetch")
      return later(std::move(done), [args](State& s) { return s.fetch(args); });
    auto id = id_arg(args, "rid");
    if (!id) return done(fail(id.error()));
    if (command == "fetch_send" || command == "fetch_read_body") {
      // Keeps State alive while the coroutine waits for the network, even when Plugins is
      // destroyed meanwhile.
      auto self = shared_from_this();
      const bool send = command == "fetch_send";
      boost::asio::co_spawn(
          shell->executor(),
          [self, id = *id, send, done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
            if (send)
              co_await self->fetch_send(id, std::move(done));
            else
              co_await self->fetch_read_body(id, std::move(done));
          },
          boost::asio::detached);
      return;
    }
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
      if (auto exchange = this->exchange(*id)) {
        exchange->cancelled = true;
        // A stream with a read in progress is not touched here; that read finishes on its own
        // pointer to the exchange.
        if (exchange->body && !exchange->reading) exchange->body->cancel();
        // Without a response yet, "fetch_cancel" leaves the entry in place: fetch_send sees the
        // flag after its send, forgets the id and answers "Request cancelled".
        if (exchange->body || command == "fetch_cancel_body") forget(*id);
      }
      return done(ok(nullptr));
    }
    done(fail(not_allowed_error(fmt::format("plugin:http|{}", command))));
  }

  // ---- the window's side ----
  void window_call(std::string_view command, const json& args, Reply done) {
    auto answered = [done](std::expected<void, std::string> r) {
      done(r ? ok(nullptr) : fail(r.error()));
    };
    if (command == "theme") return window->theme([done](std::string t) { done(ok(t)); });
    if (command == "set_theme") {
      const auto value = args.find("value");
      // Stays empty when `value` is missing, null or not a text; that is passed on to the window
      // as no theme, not refused.
      std::optional<std::string> theme;
      if (value != args.end() && value->is_string()) theme = value->get<std::string>();
      if (theme && *theme != "light" && *theme != "dark")
        return done(fail(fmt::format("unknown theme: {}", *theme)));
      return window->set_theme(std::move(theme), answered);
    }
    if (command == "set_title") {
      auto title = text_arg(args, "value");
      if (!title) return done(fail(title.error()));
      return window->set_title(std::move(*title), answered);
    }
    // Looked up before the window is asked, so an unknown command is refused without fetching the
    // window's state.
    if (auto getter = window_getter(command)) {
      return window->state([done, getter](const WindowState& state) { done(ok(getter(state))); });
    }
    done(fail(not_allowed_error(fmt::format("plugin:window|{}", command))));
  }

  // The window's getters that answer from its state; nothing for a name that is none of them.
  // The window is never maximizable (its size is bounded), always closable and minimizable.
  static std::function<json(const WindowState&)> window_getter(std::string_view command) {
    using Getter = std::function<json(const WindowState&)>;
    // Built once, on the first call. The string_view keys are sound because they point at
    // literals, which last for the whole run.
    static const std::map<std::string_view, Getter> getters{
        {"is_visible", [](const WindowState& s) { return json(s.visible); }},
        {"is_focused", [](const WindowState& s) { return json(s.focused); }},
        {"is_maximized", [](const WindowState& s) { return json(s.maximized); }},
        {"is_minimized", [](const WindowState& s) { return json(s.minimized); }},
        {"is_fullscreen", [](const WindowState& s) { return json(s.fullscreen); }},
        {"is_decorated", [](const WindowState& s) { return json(s.decorated); }},
        {"is_resizable", [](const WindowState& s) { return json(s.resizable); }},
        {"is_maximizable", [](const WindowState&) { return json(false); }},
        {"is_minimizable", [](const WindowState&) { return json(true); }},
        {"is_closable", [](const WindowState&) { return json(true); }},
        {"is_enabled", [](const WindowState&) { return json(true); }},
        {"is_always_on_top", [](const WindowState&) { return json(false); }},
        {"title", [](const WindowState& s) { return json(s.title); }},
        {"scale_factor", [](const WindowState& s) { return json(s.scale); }},
        {"inner_size",
         [](const WindowState& s) {
           return json{{"width", s.inner_width}, {"height", s.inner_height}};
         }},
        {"outer_size",
         [](const WindowState& s) {
           return json{{"width", s.outer_width}, {"height", s.outer_height}};
         }},
        {"inner_position",
         [](const WindowState& s) {
           return json{{"x", s.inner_x}, {"y", s.inner_y}};
         }},
        {"outer_position",
         [](const WindowState& s) {
           return json{{"x", s.outer_x}, {"y", s.outer_y}};
         }},
        {"get_all_windows", [](const WindowState&) { return json::array({"main"}); }},
    };
    const auto found = getters.find(command);
    // An empty function tests false, which is how window_call notices that the name is no getter.
    return found == getters.end() ? Getter() : found->second;
  }

  void dialog_save(const json& args, Reply done) {
    auto self = shared_from_this();
    window->save_dialog(args.value("options", json::object()),
                        [self, done](std::optional<fs::path> chosen) {
                          // Closing the dialog without a choice is answered with null, not with an
                          // error.
                          if (!chosen) return done(ok(nullptr));
                          {
                            // The file is recorded before the reply, so a write that follows at
                            // once already finds it among the write roots. The inner block
                            // releases the mutex first, so the reply runs without it; write_roots
                            // takes the same mutex, which is not recursive.
                            std::lock_guard lock(self->mutex);
                            self->chosen_files.push_back(*chosen);
                          }
                          done(ok(chosen->string()));
                        });
  }
};

Plugins::Plugins(std::shared_ptr<Shell> shell, std::shared_ptr<WindowPort> window,
                 PluginOptions options)
    : state_(std::make_shared<State>(std::move(shell), std::move(window), std::move(options))) {}

// Gives up only this object's share of State; work still pending holds its own and runs to its
// reply.
Plugins::~Plugins() = default;

WebScope Plugins::web_scope() const { return state_->web_scope(); }

void Plugins::call(std::string_view name, const json& args_in, Reply done) {
  const Grant* grant = find_grant(name);
  // Comes before the name is taken apart, so only names with a grant reach the code below.
  if (!grant) return done(fail(not_allowed_error(name)));
  // Anything but an object counts as no arguments, so the handlers can look up members and report
  // a missing one by name.
  const json args = args_in.is_object() ? args_in : json::object();
  const std::string_view rest = name.substr(std::string_view("plugin:").size());
  // For "plugin:fs|exists" the rest is "fs|exists" with the bar at 2, which gives the module "fs"
  // and the command "exists".
  const std::size_t bar = rest.find('|');
  const std::string_view module = rest.substr(0, bar);
  // A string of its own, since the posted work below runs after the caller's `name` may be gone;
  // the module is compared only during this call and can stay a view.
  const std::string command(rest.substr(bar + 1));
  State& s = *state_;

  if (module == "store")
    return s.later(std::move(done),
                   [command, args](State& st) { return st.store_call(command, args); });
  if (module == "path")
    return s.later(std::move(done),
                   [command, args](State& st) { return st.path_call(command, args); });
  // The grant belongs to the full command name, so its scope is handed along; fs_call picks the
  // allowed folders by it.
  if (module == "fs")
    return s.later(std::move(done), [command, args, scope = grant->scope](State& st) {
      return st.fs_call(command, scope, args);
    });
  if (module == "http") return s.http_call(command, args, std::move(done));
  if (module == "window") return s.window_call(command, args, std::move(done));
  if (module == "dialog" && command == "save") return s.dialog_save(args, std::move(done));
  if (module == "locale" && command == "get_locale")
    return done(s.options.locale.empty() ? ok(nullptr) : ok(s.options.locale));
  if (module == "shell" && command == "open") {
    auto url = text_arg(args, "path");
    if (!url) return done(fail(url.error()));
    // Both tests come before the window is asked to open anything, and the refusal repeats the
    // link for the page.
    if (!path_text_allowed(*url) || !link_may_open(*url))
      return done(fail(fmt::format("link not allowed: {}", *url)));
    auto opened = s.window->open_uri(*url);
    return done(opened ? ok(nullptr) : fail(opened.error()));
  }
  if (module == "app") {
    if (command == "name") return done(ok(kAppName));
    if (command == "version") return done(ok(kAppVersion));
    if (command == "identifier") return done(ok(s.options.identifier));
  }
  // The bridge module keeps the page's event subscriptions itself; the program sends every event.
  if (module == "event" && (command == "listen" || command == "unlisten")) return done(ok(nullptr));
  // Reached when a name has a grant but no branch above handles it; the page gets the same error
  // as for a name without one.
  done(fail(not_allowed_error(name)));
}

}  // namespace movra_hub_gui_lib::app
