// The page's plugin commands on a real shell and data folder: the settings store shared with the
// shell, files inside and outside their folders, the save dialog's hand-out, HTTP requests inside
// and outside the web scope against a loopback server, and what the allow-list refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kel_utils/base64.hpp>
#include <kel_utils/io_pool.hpp>
#include <nlohmann/json.hpp>

#include "movra_hub_gui_lib/app/plugins.hpp"
#include "movra_hub_gui_lib/shell.hpp"
#include "movra_test/scripted_server.hpp"
#include "movra_test/temp_dir.hpp"

namespace {

namespace app = movra_hub_gui_lib::app;
namespace fs = std::filesystem;
using movra_hub_gui_lib::CommandResult;
using movra_test::Reply;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The shell needs a host to be created; nothing in these tests depends on what the host does, so
// both calls are empty.
struct NoHost : movra_hub_gui_lib::ShellHost {
  void request_exit() override {}
  void show_main_window() override {}
};

// The window's side without a window: a dialog that hands out a set path, links recorded.
struct FakeWindow : app::WindowPort {
  std::optional<fs::path> dialog_answer;
  std::vector<std::string> opened;
  std::string current = "light";
  // The numbers are chosen to be told apart. The frame adds 1600 - 1536 = 64 to the height, all of
  // it above the content, so inner_y is 10 + 64 = 74. The scale of 2 shows whether a getter
  // divides by it.
  app::WindowState shown{.visible = true,
                         .focused = true,
                         .maximized = false,
                         .minimized = false,
                         .fullscreen = false,
                         .decorated = true,
                         .resizable = true,
                         .title = "Movra Hub",
                         .inner_width = 2048,
                         .inner_height = 1536,
                         .outer_width = 2048,
                         .outer_height = 1600,
                         .inner_x = 10,
                         .inner_y = 74,
                         .outer_x = 10,
                         .outer_y = 10,
                         .scale = 2};
  // The answers are given inside the call, before it returns, so the plugin code is also run with
  // callbacks that complete at once.
  void state(std::function<void(app::WindowState)> done) override { done(shown); }
  void theme(std::function<void(std::string)> done) override { done(current); }
  void set_theme(std::optional<std::string> theme,
                 std::function<void(std::expected<void, std::string>)> done) override {
    // No theme means following the system, which this window treats as light.
    current = theme.value_or("light");
    done({});
  }
  void set_title(std::string, std::function<void(std::expected<void, std::string>)> done) override {
    done({});
  }
  void save_dialog(json, std::function<void(std::optional<fs::path>)> done) override {
    done(dialog_answer);
  }
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
};

// Runs real plugin commands against a shell on a temporary folder. Members are destroyed in
// reverse order: the plugins go first, then the window and the shell, then the pool they run on,
// and the folder last. Keep the folder and the pool declared above whatever uses them.
class PluginsTest : public ::testing::Test {
 protected:
  PluginsTest() {
    fs::create_directories(resources_ / "locales");
    fs::create_directories(downloads_);
    std::ofstream(resources_ / "locales" / "en.json") << R"({"hello":"Hello"})";
    // Lies beside the resource and download folders, so it is near both but inside neither.
    std::ofstream(dir_.path() / "private.txt") << "not for the page";
    movra_hub_gui_lib::ShellOptions options;
    options.data_dir = dir_.path() / "data";
    shell_ =
        movra_hub_gui_lib::Shell::create(pool_.executor(), std::make_shared<NoHost>(), options);
    app::PluginOptions plugin_options;
    plugin_options.resource_dir = resources_;
    plugin_options.download_dir = downloads_;
    // The same folder as the shell's data_dir above, so both sides mean the same settings file.
    plugin_options.app_data_dir = dir_.path() / "data";
    plugin_options.locale = "zh-CN";
    plugins_ = std::make_unique<app::Plugins>(shell_, window_, plugin_options);
  }

  // Turns the callback style of the plugins into a plain return value by waiting on a future. The
  // promise is shared with the callback because the answer may come from a pool thread, and it
  // must stay alive until it is given.
  CommandResult call(std::string_view name, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    plugins_->call(name, args, [promise](CommandResult r) { promise->set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << name;
    return future.get();
  }
  // For commands that should succeed. On an error it records the message and returns a null JSON
  // value, so the caller's comparison fails instead of the parser throwing.
  json value(std::string_view name, const json& args = json::object()) {
    const CommandResult r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r ? json::parse(*r) : json();
  }
  // The counterpart for commands that should fail; an unexpected success is reported together with
  // its answer.
  std::string error(std::string_view name, const json& args = json::object()) {
    const CommandResult r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? *r : "");
    return r ? "" : r.error();
  }

  movra_test::TempDir dir_;
  const fs::path resources_ = dir_.path() / "res";
  const fs::path downloads_ = dir_.path() / "Downloads";
  kel_utils::IoPool pool_{2};
  std::shared_ptr<movra_hub_gui_lib::Shell> shell_;
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  std::unique_ptr<app::Plugins> plugins_;
};

TEST_F(PluginsTest, StoreIsTheShellsOwn) {
  // Loading answers a resource id, and the one store has id 1. Another file name is refused, so
  // the page cannot open a second store.
  EXPECT_EQ(value("plugin:store|load", {{"path", "config.json"}}), 1);
  EXPECT_THAT(error("plugin:store|load", {{"path", "../other.json"}}), HasSubstr("not available"));
  // A get answers a pair of value and presence flag, which tells a missing key from a stored null.
  EXPECT_EQ(value("plugin:store|get", {{"key", "lang"}}), json::array({nullptr, false}));
  value("plugin:store|set", {{"key", "lang"}, {"value", "zh"}});
  value("plugin:store|set", {{"key", "theme"}, {"value", "dark"}});
  EXPECT_EQ(value("plugin:store|get", {{"key", "lang"}}), json::array({"zh", true}));
  // Read through the shell without any save in between, so both sides must share one store object
  // and not only one file.
  EXPECT_EQ((*shell_->open_store())->get_text("lang"), "zh");  // the shell sees it at once
  EXPECT_EQ(value("plugin:store|length"), 2);
  EXPECT_EQ(value("plugin:store|keys"), json::array({"lang", "theme"}));
  EXPECT_EQ(value("plugin:store|delete", {{"key", "theme"}}), true);
  EXPECT_EQ(value("plugin:store|has", {{"key", "theme"}}), false);
  // Writing is normally delayed, and the file is read right after this call, so save must answer
  // only once the data is on disk.
  value("plugin:store|save");
  std::ifstream saved(dir_.path() / "data" / "config.json");
  EXPECT_EQ(json::parse(saved), (json{{"lang", "zh"}}));
  EXPECT_THAT(error("plugin:store|get"), HasSubstr("key"));
}

// A value the shell stored as received (the platform's account) reaches the page byte for byte.
TEST_F(PluginsTest, StoreHandsOutAValuesOwnText) {
  // Each number here changes if it is parsed and written again: the 23-digit id does not fit a
  // double or a 64-bit integer, 1.50 would lose its zero, and 2e0 and -0 would take another form.
  const std::string account = R"({"id":12345678901234567890123,"fee":1.50,"z":[2e0,-0]})";
  ASSERT_TRUE((*shell_->open_store())->set_text("account", account));
  value("plugin:store|set", {{"key", "lang"}, {"value", "zh"}});
  // Compared as raw text through call(), since value() would parse the answer and hide a changed
  // number.
  EXPECT_EQ(call("plugin:store|get", {{"key", "account"}}), "[" + account + ",true]");
  EXPECT_EQ(call("plugin:store|values"), "[" + account + ",\"zh\"]");
  EXPECT_EQ(call("plugin:store|entries"), R"([["account",)" + account + R"(],["lang","zh"]])");
  EXPECT_EQ(value("plugin:store|keys"), json::array({"account", "lang"}));
}

TEST_F(PluginsTest, FilesOnlyInsideTheirFolders) {
  const std::string en = (resources_ / "locales" / "en.json").string();
  // Resolving only joins the folder's path with the relative part; the result is then used as the
  // path for the reads below.
  EXPECT_EQ(value("plugin:path|resolve_directory",
                  {{"directory", "Resource"}, {"path", "locales/en.json"}}),
            en);
  EXPECT_EQ(value("plugin:fs|read_text_file", {{"path", en}}), R"({"hello":"Hello"})");
  EXPECT_EQ(value("plugin:fs|exists", {{"path", en}}), true);
  const std::string outside = (dir_.path() / "private.txt").string();
  // As text this starts with the resource folder, but the ".." leads to private.txt beside it. The
  // error repeats the path as it was sent, not the resolved one.
  const std::string sneaky = (resources_ / ".." / "private.txt").string();
  EXPECT_EQ(error("plugin:fs|read_text_file", {{"path", outside}}), "forbidden path: " + outside);
  EXPECT_EQ(error("plugin:fs|read_text_file", {{"path", sneaky}}), "forbidden path: " + sneaky);

  const fs::path export_file = downloads_ / "usage.csv";
  value("plugin:fs|write_text_file", {{"path", export_file.string()}, {"data", "a,b\n"}});
  std::ifstream written(export_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "a,b\n");
  // In neither folder, so it is refused first; the same write succeeds after the dialog has handed
  // out this path.
  const fs::path elsewhere = dir_.path() / "chosen.csv";
  EXPECT_EQ(error("plugin:fs|write_text_file", {{"path", elsewhere.string()}, {"data", "x"}}),
            "forbidden path: " + elsewhere.string());
  // A file the user chose in the save dialog may be written from then on.
  window_->dialog_answer = elsewhere;
  EXPECT_EQ(value("plugin:dialog|save", {{"options", {{"defaultPath", "usage.csv"}}}}),
            elsewhere.string());
  value("plugin:fs|write_text_file", {{"path", elsewhere.string()}, {"data", "x"}});
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(error("plugin:fs|remove", {{"path", en}}),
            "Command plugin:fs|remove not allowed by ACL");

  // A hard link planted in the folder to a file outside it: read, it is the user's file either
  // way; written, it would change the file outside.
  const fs::path planted = downloads_ / "planted.csv";
  // Gives the outside file known content, so the last check can show that the refused write left
  // it alone.
  std::ofstream(outside) << "outside";
  // A hard link has no target to resolve: by its path the file lies inside the folder. The refusal
  // therefore has to come from looking at the file itself. Both names are in one temporary folder
  // because hard links cannot cross file systems.
  fs::create_hard_link(outside, planted);
  EXPECT_EQ(error("plugin:fs|write_text_file", {{"path", planted.string()}, {"data", "x"}}),
            "forbidden path: " + planted.string());
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "outside");
}

// A NUL or control character in a path is refused by every file command before the path is
// matched: the part after a NUL must not pass the check while the system opens the part before.
TEST_F(PluginsTest, PathsWithNulOrControlCharactersAreRefusedByEveryFileCommand) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  const std::string tail = "/../../" + fs::relative(downloads_, outside).string() + "/x.csv";
  const std::string read_tail = "/../../" + fs::relative(resources_, outside).string() + "/x";
  struct Case {
    std::string command;
    std::string path;
  };
  // Built from a count and a character, because the literal "\0" would be read as a C string and
  // give an empty one.
  const std::string nul(1, '\0');
  // The first six put a NUL after a path outside the folders. The last three name places inside
  // the folders, so only the newline, escape or delete character can be the reason for refusing
  // them.
  const std::vector<Case> cases{
      {"plugin:fs|write_text_file", (outside / "x.txt").string() + nul + tail},
      {"plugin:fs|mkdir", (outside / "made").string() + nul + read_tail},
      {"plugin:fs|read_text_file", (dir_.path() / "private.txt").string() + nul + read_tail},
      {"plugin:fs|read_file", (dir_.path() / "private.txt").string() + nul + read_tail},
      {"plugin:fs|exists", (dir_.path() / "private.txt").string() + nul + read_tail},
      {"plugin:fs|read_dir", outside.string() + nul + read_tail},
      {"plugin:fs|write_text_file", (downloads_ / "a\nb.csv").string()},
      {"plugin:fs|read_text_file", (resources_ / "locales" / "en.json\x1b").string()},
      {"plugin:fs|mkdir", (resources_ / "new\x7f").string()},
  };
  for (const Case& c : cases) {
    // The JSON form prints the NUL and control characters as visible escapes in the failure
    // message.
    SCOPED_TRACE(c.command + " " + json(c.path).dump());
    // One set of arguments serves every command, so each path is refused for itself and not for a
    // missing argument. The message must hold the whole path, the part after the NUL included.
    EXPECT_EQ(error(c.command, {{"path", c.path}, {"data", "x"}, {"recursive", true}}),
              "forbidden path: " + c.path);
  }
  // A right error message alone would not show that nothing was done, so the folders are checked
  // as well.
  EXPECT_TRUE(fs::is_empty(outside)) << "something was created outside";
  EXPECT_TRUE(fs::is_empty(downloads_));
  EXPECT_FALSE(fs::exists(resources_ / "new\x7f"));
}

// Links below a folder are never followed: a dangling link does not create its target, a link to
// a folder outside does not let mkdir or read_dir through, and a link inside that points inside
// is refused too (what was checked is what is opened).
TEST_F(PluginsTest, LinksBelowAFolderAreNotFollowed) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // The target does not exist yet. Opening this name for writing in the ordinary way would follow
  // the link and create the file outside.
  fs::create_symlink(outside / "created.csv", downloads_ / "dangling.csv");
  fs::create_directory_symlink(outside, resources_ / "out");
  // Source and target are both inside the folder, so only the rule against links can refuse it.
  fs::create_symlink(resources_ / "locales" / "en.json", resources_ / "inner.json");
  std::ofstream(outside / "secret.txt") << "outside";

  const std::string dangling = (downloads_ / "dangling.csv").string();
  EXPECT_EQ(error("plugin:fs|write_text_file", {{"path", dangling}, {"data", "x"}}),
            "forbidden path: " + dangling);
  EXPECT_FALSE(fs::exists(outside / "created.csv"));
  // Even exists has to answer with an error here: true or false would tell the page something
  // about a file outside.
  for (const char* command :
       {"plugin:fs|read_text_file", "plugin:fs|read_file", "plugin:fs|exists"}) {
    const std::string through = (resources_ / "out" / "secret.txt").string();
    EXPECT_EQ(error(command, {{"path", through}}), "forbidden path: " + through) << command;
  }
  const std::string made = (resources_ / "out" / "made").string();
  // Recursive creation walks the path part by part, so the link in the middle has to stop it
  // before the last folder is made.
  EXPECT_EQ(error("plugin:fs|mkdir", {{"path", made}, {"recursive", true}}),
            "forbidden path: " + made);
  EXPECT_FALSE(fs::exists(outside / "made"));
  const std::string listed = (resources_ / "out").string();
  EXPECT_EQ(error("plugin:fs|read_dir", {{"path", listed}}), "forbidden path: " + listed);
  const std::string inner = (resources_ / "inner.json").string();
  EXPECT_EQ(error("plugin:fs|read_text_file", {{"path", inner}}), "forbidden path: " + inner);

  // Inside, without links, everything still works; the listing shows a link as a link.
  value("plugin:fs|mkdir", {{"path", (resources_ / "a" / "b").string()}, {"recursive", true}});
  EXPECT_TRUE(fs::is_directory(resources_ / "a" / "b"));
  // Without the recursive flag, an existing folder is an error.
  EXPECT_THAT(error("plugin:fs|mkdir", {{"path", (resources_ / "a").string()}}),
              HasSubstr("failed to create directory"));
  json entries = value("plugin:fs|read_dir", {{"path", resources_.string()}});
  // Stays null when the listing lacks the link, so the comparison below fails with a clear
  // message.
  json out_entry;
  for (const json& e : entries)
    if (e["name"] == "out") out_entry = e;
  // The entry describes the link and not the folder behind it, so isDirectory is false.
  EXPECT_EQ(
      out_entry,
      (json{{"name", "out"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}}));
  // A missing file inside the folder is a plain false, unlike a refused path, which is an error.
  EXPECT_EQ(value("plugin:fs|exists", {{"path", (resources_ / "nothing").string()}}), false);
  // Longer than the new content on purpose: if the write did not truncate, the old tail would
  // still follow the "b".
  std::ofstream(downloads_ / "again.csv") << "a much longer earlier content";
  value("plugin:fs|write_text_file",
        {{"path", (downloads_ / "again.csv").string()}, {"data", "b"}});
  EXPECT_EQ(movra_test::read_file(downloads_ / "again.csv"), "b");
}

// A link swapped in between the check and the open, over and over: no read ever answers the
// outside file's bytes.
TEST_F(PluginsTest, ALinkSwappedInDuringReadsIsNeverFollowed) {
  std::ofstream(dir_.path() / "outside.txt") << "OUTSIDE";
  const fs::path target = resources_ / "swap.txt";
  const fs::path file_form = resources_ / ".swap-file";
  const fs::path link_form = resources_ / ".swap-link";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Even rounds put a regular file at the name and odd rounds a link to the outside file, as
    // fast as the thread can go.
    for (int i = 0; !stop; ++i) {
      // Each form is made beside the name and renamed over it, so the name always exists.
      if (i % 2 == 0) {
        std::ofstream(file_form) << "inside";
        // A rename within one file system replaces the name in one step, so a reader meets either
        // the old form or the new one, never a half-made one.
        fs::rename(file_form, target);
      } else {
        std::error_code ec;
        // A symlink cannot be created over an existing name, so a leftover is cleared first. The
        // error_code form keeps a failure from throwing out of the thread, which would end the
        // process.
        fs::remove(link_form, ec);
        fs::create_symlink(dir_.path() / "outside.txt", link_form);
        fs::rename(link_form, target);
      }
    }
  });
  int outside_reads = 0, inside_reads = 0, refused = 0;
  for (int i = 0; i < 1500; ++i) {
    // Uses call() because both outcomes are allowed in each round; value() or error() would record
    // a failure for one of them.
    const CommandResult r = call("plugin:fs|read_text_file", {{"path", target.string()}});
    if (!r) {
      ++refused;
    } else if (r->find("OUTSIDE") != std::string::npos) {
      ++outside_reads;
    } else {
      ++inside_reads;
    }
  }
  // Must come before the join, as the thread loops until it sees the flag. Nothing between
  // starting the thread and this point may return early, because destroying a thread that is still
  // joinable terminates the program.
  stop = true;
  swapper.join();
  EXPECT_EQ(outside_reads, 0);
  // Both forms were met, so the race was run.
  EXPECT_GT(inside_reads, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(PluginsTest, HttpRequestsStayInTheWebScope) {
  movra_test::ScriptedServer server;
  server.respond(Reply::text(201, std::string(100000, 'b'), {{"X-Answer", "yes"}}));
  const std::string url = server.url("/v1/sign");
  // The loopback server is not in the scope until its address is stored as the platform URL, so
  // the first attempt fails.
  EXPECT_EQ(error("plugin:http|fetch", {{"clientConfig", {{"url", url}}}}),
            "url not allowed on the configured scope: " + url);

  (*shell_->open_store())->set("api_url", server.url("/"));  // the platform URL the page uses
  // Bad headers are refused when the request is described, before anything is sent. The second
  // value carries a line break that would otherwise start a header of its own.
  for (const auto& [headers, text] :
       {std::pair{json::array({json::array({"Bad Name", "v"})}), "invalid header name: Bad Name"},
        std::pair{json::array({json::array({"X-Ok", "a\r\nX-Injected: 1"})}),
                  "invalid header value of X-Ok"}}) {
    EXPECT_EQ(error("plugin:http|fetch", {{"clientConfig", {{"url", url}, {"headers", headers}}}}),
              text);
  }
  // Fetch only records the request and answers its id; the server sees nothing until fetch_send is
  // called with that id.
  const json rid =
      value("plugin:http|fetch",
            {{"clientConfig",
              {{"url", url},
               {"method", "PUT"},
               {"headers", json::array({json::array({"Content-Type", "application/json"})})},
               {"body", R"({"identifier":"me"})"}}}});
  const json head = value("plugin:http|fetch_send", {{"rid", rid}});
  EXPECT_EQ(head.at("status"), 201);
  EXPECT_EQ(head.at("statusText"), "Created");
  std::string body;
  // The body arrives in base64 chunks under the id from the response head, not the request's id.
  // The limit of 1000 rounds ends the loop even if done never comes; the body comparison then
  // shows what is missing.
  for (int i = 0; i < 1000; ++i) {
    const json chunk = value("plugin:http|fetch_read_body", {{"rid", head.at("rid")}});
    if (chunk.at("done") == true) break;
    body += kel_utils::base64_decode(chunk.at("data").get<std::string>()).value();
  }
  EXPECT_EQ(body, std::string(100000, 'b'));
  // Exactly one: the out-of-scope request and the two with bad headers never reached the server.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "PUT");
  EXPECT_EQ(server.requests()[0].body, R"({"identifier":"me"})");

  // Once the stored URL changes, a request made before is refused when sent.
  const json stale = value("plugin:http|fetch", {{"clientConfig", {{"url", url}}}});
  (*shell_->open_store())->set("api_url", "https://elsewhere.example");
  // The scope is looked up again at sending time, so an id obtained earlier does not keep its
  // permission. The unchanged request count below confirms that nothing was sent.
  EXPECT_EQ(error("plugin:http|fetch_send", {{"rid", stale}}),
            "url not allowed on the configured scope: " + url);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PluginsTest, WindowLocaleLinksAndRefusals) {
  EXPECT_EQ(value("plugin:window|theme"), "light");
  value("plugin:window|set_theme", {{"value", "dark"}});
  EXPECT_EQ(value("plugin:window|theme"), "dark");
  EXPECT_THAT(error("plugin:window|set_theme", {{"value", "purple"}}), HasSubstr("unknown theme"));
  // Most values come from the fake window's state and must be passed on unchanged: inner_size
  // stays 2048 by 1536 although the scale is 2. The fake has no fields for is_maximizable,
  // is_closable or the window list, so the plugins answer those themselves.
  const std::vector<std::pair<const char*, json>> getters{
      {"is_visible", true},
      {"is_focused", true},
      {"is_maximized", false},
      {"is_maximizable", false},
      {"is_closable", true},
      {"title", "Movra Hub"},
      {"scale_factor", 2.0},
      {"inner_size", {{"width", 2048}, {"height", 1536}}},
      {"outer_size", {{"width", 2048}, {"height", 1600}}},
      {"inner_position", {{"x", 10}, {"y", 74}}},
      {"outer_position", {{"x", 10}, {"y", 10}}},
      {"get_all_windows", json::array({"main"})}};
  for (const auto& [name, expected] : getters)
    EXPECT_EQ(value(std::string("plugin:window|") + name), expected) << name;
  EXPECT_EQ(value("plugin:locale|get_locale"), "zh-CN");
  EXPECT_EQ(value("plugin:app|name"), "Movra Hub");
  // Pinned as text, so it has to change together with the program's version.
  EXPECT_EQ(value("plugin:app|version"), "0.1.0");

  value("plugin:shell|open", {{"path", "https://movra.ai/docs"}});
  EXPECT_THAT(error("plugin:shell|open", {{"path", "ftp://movra.ai/x"}}), HasSubstr("not allowed"));
  // One entry only: the ftp link was refused before it reached the window.
  EXPECT_EQ(window_->opened, std::vector<std::string>{"https://movra.ai/docs"});

  for (const char* name :
       {"plugin:shell|execute", "plugin:shell|spawn", "plugin:window|set_size",
        "plugin:window|cursor_position", "plugin:window|available_monitors",
        "plugin:webview|internal_toggle_devtools", "plugin:tray|new", "plugin:store|reload"}) {
    // The list refuses these by name before looking at arguments, which is why calling them with
    // an empty object gives this message and no complaint about a missing field.
    EXPECT_EQ(error(name), std::string("Command ") + name + " not allowed by ACL");
  }
}

}  // namespace
