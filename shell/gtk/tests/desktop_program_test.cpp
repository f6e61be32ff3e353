// movra-hub-gui as a process on a virtual display (Xvfb) with a private session bus and a tray
// host on it, against the fake platform and a scripted upstream: it shows its window with the
// page, answers the page's commands through the bridge, hides on close while the gateway keeps
// serving, comes back and quits through its tray menu, the quit after one usage report.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kel_utils/crypto.hpp"
#include "movra_hub_core/decimal.hpp"
#include "movra_test/child_process.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/platform_fixture.hpp"
#include "movra_test/raw_client.hpp"
#include "movra_test/scripted_server.hpp"
#include "movra_test/temp_dir.hpp"
#include "tray_host.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform_api = movra_test::platform;
using movra_test::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

using movra_test::read_file;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Helpers for scripts run in the page: they act as a user would, through the DOM.
constexpr const char* kPageHelpers = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(find, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const found = find();
    if (found) return found;
    if (Date.now() > end) throw new Error('not found in time: ' + find.toString());
    await sleep(50);
  }
}
function fill(input, value) {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set;
  setter.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}
const byText = (selector, text) =>
  [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
)JS";

constexpr const char* kInvoke = R"JS(
function invoke(message) {
  return new Promise((resolve) => {
    const id = 't' + Math.random().toString(36).slice(2);
    const onReply = (e) => {
      if (typeof e.detail !== 'string' || !e.detail.startsWith(id + '\n')) return;
      document.removeEventListener('movra:reply', onReply);
      resolve(JSON.parse(e.detail.slice(id.length + 1)));
    };
    document.addEventListener('movra:reply', onReply);
    const event = new CustomEvent('movra:call', {
      detail: id + '\n' + JSON.stringify(message), cancelable: true });
    if (document.dispatchEvent(event)) resolve({ ok: false, error: 'no bridge took the call' });
  });
}
)JS";

template <class F>
bool eventually(F done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-daemon", "xwd"}) {
      if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed: no display can be started";
    }
    // A display of our own: Xvfb picks a free number and writes it to the pipe.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    xvfb_pid_ = ::fork();
    if (xvfb_pid_ == 0) {
      ::close(pipe_fds[0]);
      const std::string fd = std::to_string(pipe_fds[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(pipe_fds[0]);
    if (number.empty()) GTEST_SKIP() << "Xvfb could not start a display";
    display_ = ":" + number;

    FILE* bus = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    ASSERT_NE(bus, nullptr);
    char line[512];
    if (std::fgets(line, sizeof line, bus)) bus_address_ = std::string(line, std::strlen(line) - 1);
    if (std::fgets(line, sizeof line, bus)) bus_pid_ = std::atoi(line);
    ::pclose(bus);
    ASSERT_FALSE(bus_address_.empty());
    tray_ = std::make_unique<movra_gui_test::TrayHost>(bus_address_);
    ASSERT_TRUE(tray_->serving()) << "the private bus's tray watcher name was taken";

    json catalog = json::parse(movra_test::fixture::read("catalog.json"));
    for (auto& p : catalog["providers"]) p["base_url"] = upstream_.url("");
    platform_.set_json(platform_api::kCatalog, catalog.dump());
    platform_.set_json(platform_api::kAccountCatalog, movra_test::fixture::read("account.json"));
    platform_.set_json(platform_api::kUsage, R"({"data":{}})");
    const fs::path app_data = dir_.path() / "data" / "ai.movra.hub";
    fs::create_directories(app_data);
    settings_ = {{"api_url", platform_.base_url()},
                 {"auth_token", platform_api::kSessionToken},
                 {"proxy_addr", "127.0.0.1:" + std::to_string(proxy_port_)},
                 {"mgmt_addr", "127.0.0.1:" + std::to_string(mgmt_port_)},
                 {"theme", "dark"},
                 {"lang", "en"}};
    store_settings();
  }

  void store_settings() const {
    std::ofstream(dir_.path() / "data" / "ai.movra.hub" / "config.json") << settings_.dump();
  }

  void TearDown() override {
    tray_.reset();
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    if (xvfb_pid_ > 0) {
      ::kill(xvfb_pid_, SIGTERM);
      ::waitpid(xvfb_pid_, nullptr, 0);
    }
  }

  std::unique_ptr<movra_test::ChildProcess> launch(
      const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env{{"DISPLAY", display_},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                           {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                                           {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                           {"HUB_LOG_LEVEL", "debug"},
                                           {"MOVRA_GUI_TEST_HOOKS", "1"},
                                           {"MOVRA_GUI_TEST_SOCKET", control_path().string()},
                                           {"MOVRA_GUI_TEST_API_URL", platform_.base_url()},
                                           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}};
    env.insert(extra.begin(), extra.end());
    return std::make_unique<movra_test::ChildProcess>(
        std::vector<std::string>{MOVRA_HUB_GUI_PROGRAM}, env, dir_.path(), log_path());
  }

  fs::path log_path() const { return dir_.path() / "movra-hub-gui.out"; }
  fs::path control_path() const { return dir_.path() / "control.sock"; }

  // Runs `body` (the body of an async function) in the page through the program's test control
  // and answers its JSON reply: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
  json page(const std::string& body) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, control_path().c_str(), sizeof address.sun_path - 1);
    int fd = -1;
    // The program opens its control once its window is set up.
    eventually(
        [&] {
          fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
          ::close(fd);
          fd = -1;
          return false;
        },
        30s);
    if (fd < 0) return {{"ok", false}, {"error", "no test control"}};
    const std::string line = json(body).dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
    ::close(fd);
    return json::parse(reply, nullptr, false);
  }

  // The tray menu's labels as the tray host reads them over the bus, once the program has
  // registered its tray item.
  std::vector<std::string> tray_labels() const {
    std::vector<std::string> labels;
    eventually(
        [&] {
          labels.clear();
          for (const auto& entry : tray_->menu()) labels.push_back(entry.label);
          return labels.size() == 2;
        },
        30s);
    return labels;
  }

  // Runs `body` after the page helpers; answers the value, or the error text as a failure.
  ::testing::AssertionResult in_page(const std::string& body, json* value = nullptr) const {
    const json reply = page(std::string(kPageHelpers) + body);
    if (reply.value("ok", false)) {
      if (value) *value = reply.value("value", json());
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << reply.dump();
  }

  // A chat completion through the gateway under a key of the account; answers the raw answer.
  std::string chat_completion() const {
    return movra_test::round_trip(
        proxy_port_,
        movra_test::bearer_post("/v1/chat/completions", movra_test::fixture::kRealKey14,
                                R"({"model":"u-chat"})"));
  }

  // A command through the page's bridge, as the page sends it: a "movra:call" event that the
  // bridge's own script world takes, answered by a "movra:reply" event holding JSON text.
  json invoke(const std::string& cmd, const json& args = json::object()) const {
    const json reply = page(std::string(kInvoke) + "return await invoke(" +
                            json{{"cmd", cmd}, {"args", args}}.dump() + ");");
    return reply.value("value", json());
  }
  std::string log() const { return read_file(log_path()); }

  // How many different colours the screen shows now (1 for an empty screen).
  std::size_t screen_colours() const {
    const fs::path shot = dir_.path() / "screen.xwd";
    const std::string command = "xwd -root -silent -display " + display_ + " > " + shot.string();
    if (std::system(command.c_str()) != 0) return 0;
    const std::string bytes = read_file(shot);
    // The pixels are the last 1280 x 1024 x 4 bytes; the header before them is small.
    const std::size_t pixels = 1280u * 1024u * 4u;
    if (bytes.size() < pixels) return 0;
    std::set<std::uint32_t> colours;
    for (std::size_t i = bytes.size() - pixels; i + 4 <= bytes.size(); i += 4 * 7) {
      std::uint32_t v;
      std::memcpy(&v, bytes.data() + i, 4);
      colours.insert(v & 0x00ffffff);
      if (colours.size() > 64) break;
    }
    return colours.size();
  }

  std::string reported_unify() const {
    movra_hub_core::Decimal sum;
    for (const auto& r : platform_.requests_to(platform_api::kUsage)) {
      sum = sum.checked_add(movra_hub_core::Decimal::parse(
                                json::parse(r.body).at("unify_token").get<std::string>())
                                .value())
                .value();
    }
    return sum.to_string();
  }

  movra_test::TempDir dir_;
  movra_test::ScriptedServer upstream_;
  movra_test::FakePlatform platform_;
  std::uint16_t proxy_port_ = movra_test::free_port();
  std::uint16_t mgmt_port_ = movra_test::free_port();
  std::unique_ptr<movra_gui_test::TrayHost> tray_;
  json settings_;
  std::string display_;
  std::string bus_address_;
  pid_t xvfb_pid_ = -1;
  pid_t bus_pid_ = -1;
};

TEST_F(DesktopProgramTest, ShowsThePageHidesOnCloseAndQuitsAfterOneUsageReport) {
  if (kel_utils::Crypto::default_pass_phrase() != movra_test::fixture::kPassPhrase) {
    GTEST_SKIP() << "the fixture's secrets need the test builds' default pass phrase";
  }
  upstream_.respond(
      Reply::text(200, R"({"id":"c1","choices":[]})",
                  {{"Content-Type", "application/json"}, {"x-movra-usage-fee", "0.25"}}));
  auto program = launch();

  // The page loaded and asked for the status through the bridge.
  ASSERT_TRUE(eventually(
      [&] { return log().find("bridge: get_status answered") != std::string::npos; }, 60s))
      << log();
  EXPECT_THAT(log(), ::testing::HasSubstr("Logging initialized (level=debug, path=None)"));
  ASSERT_TRUE(eventually([&] { return screen_colours() > 3; }, 10s))
      << "the window shows nothing: " << screen_colours() << " colours";

  // A charged request through the gateway.
  ASSERT_TRUE(
      eventually([&] { return log().find("Proxy server listening") != std::string::npos; }, 30s));
  ASSERT_TRUE(eventually(
      [&] { return !platform_.requests_to(platform_api::kAccountCatalog).empty(); }, 30s));
  const std::string answer = chat_completion();
  ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK")) << answer;

  // The window as the page's window getters see it.
  EXPECT_EQ(invoke("plugin:window|is_visible"), json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(invoke("plugin:window|inner_size"),
            json({{"ok", true}, {"value", {{"width", 1024}, {"height", 768}}}}));
  EXPECT_EQ(invoke("plugin:window|title"), json({{"ok", true}, {"value", "Movra Hub"}}));

  // Closing the window hides it; the gateway keeps serving.
  program->signal(SIGUSR2);
  EXPECT_TRUE(eventually([&] { return screen_colours() == 1; }, 10s))
      << screen_colours() << " colours after the close";
  EXPECT_EQ(invoke("plugin:window|is_visible"), json({{"ok", true}, {"value", false}}));
  EXPECT_THAT(movra_test::round_trip(proxy_port_,
                                     "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Connection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 401"));

  // The tray's "show" brings the window back.
  EXPECT_THAT(tray_labels(), ::testing::ElementsAre("\u3000Show\u3000", "\u3000Quit\u3000"))
      << tray_->describe() << "\n"
      << log();
  ASSERT_TRUE(tray_->click("\u3000Show\u3000")) << tray_->describe();
  EXPECT_TRUE(eventually([&] { return screen_colours() > 3; }, 10s))
      << screen_colours() << " colours after the tray's show";

  // The tray's quit: the usage goes to the platform once, then the program ends.
  ASSERT_TRUE(tray_->click("\u3000Quit\u3000")) << tray_->describe();
  EXPECT_EQ(program->wait(60s), 0) << log();
  EXPECT_EQ(reported_unify(), "0.25");
  EXPECT_EQ(platform_.requests_to(platform_api::kUsage).size(), 1u);
}

// With nothing charged, the tray's quit posts no usage report. A log folder named in the core
// configuration is made, with the log file and its first record in it. The tray speaks the stored
// language and is relabelled when the page changes it.
TEST_F(DesktopProgramTest, QuitWithNothingUnreportedPostsNothing) {
  const fs::path logs = dir_.path() / "logs" / "nested";
  std::ofstream(dir_.path() / "config.json") << json{{"log_path", logs.string()}}.dump();
  settings_["lang"] = "zh-CN";
  store_settings();
  auto program = launch();
  ASSERT_TRUE(eventually(
      [&] { return log().find("bridge: get_status answered") != std::string::npos; }, 60s))
      << log();
  ASSERT_TRUE(eventually(
      [&] { return !platform_.requests_to(platform_api::kAccountCatalog).empty(); }, 30s));
  EXPECT_THAT(tray_labels(), ::testing::ElementsAre("\u3000显示\u3000", "\u3000退出\u3000"));
  EXPECT_EQ(invoke("update_tray_menu", {{"lang", "en"}}), json({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually(
      [&] {
        return tray_labels() == std::vector<std::string>{"\u3000Show\u3000", "\u3000Quit\u3000"};
      },
      10s));
  ASSERT_TRUE(tray_->click("\u3000Quit\u3000")) << tray_->describe();
  EXPECT_EQ(program->wait(60s), 0) << log();
  EXPECT_THAT(log(), ::testing::HasSubstr("Exit requested"));
  EXPECT_TRUE(platform_.requests_to(platform_api::kUsage).empty());
  const std::string file = read_file(logs / "movra-hub-gui.log");
  EXPECT_THAT(file, ::testing::HasSubstr("Logging initialized (level=debug, path=Some(\"" +
                                         logs.string() + "\"))"));
  EXPECT_THAT(file, ::testing::HasSubstr("Exit requested"));
}

// The stored theme decides the window's theme and the mark on the page's root element.
TEST_F(DesktopProgramTest, StoredThemeMarksWindowAndPage) {
  struct Case {
    json stored;
    std::string expected;
  };
  for (const Case& c : {Case{"dark", "dark"}, Case{"light", "light"}, Case{nullptr, "light"}}) {
    SCOPED_TRACE(c.stored.dump());
    if (c.stored.is_null())
      settings_.erase("theme");
    else
      settings_["theme"] = c.stored;
    store_settings();
    fs::remove(log_path());
    auto program = launch();
    ASSERT_TRUE(eventually(
        [&] { return log().find("bridge: get_status answered") != std::string::npos; }, 60s))
        << log();
    const json root = page(
        "const r = document.documentElement;"
        "return [r.classList.contains(r.dataset.theme), r.dataset.theme];");
    EXPECT_EQ(root.value("value", json()), json::array({true, c.expected})) << root.dump();
    EXPECT_EQ(invoke("plugin:window|theme"), json({{"ok", true}, {"value", c.expected}}));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << log();
  }
}

// A user's first run: sign in through the page's form against the platform, open the keys page,
// send a request from the playground through the gateway under a key, and watch the dashboard
// count it.
TEST_F(DesktopProgramTest, SignInPlaygroundRequestAndTheDashboardCountsIt) {
#ifndef MOVRA_GUI_FULL_PAGE
  GTEST_SKIP() << "the program was built without the front-end's page (app/dist)";
#endif
  if (kel_utils::Crypto::default_pass_phrase() != movra_test::fixture::kPassPhrase) {
    GTEST_SKIP() << "the fixture's secrets need the test builds' default pass phrase";
  }
  upstream_.respond(
      Reply::text(200, R"({"id":"c-from-upstream","choices":[]})",
                  {{"Content-Type", "application/json"}, {"x-movra-usage-fee", "0.25"}}));
  platform_.set_json(platform_api::kKeys,
                     R"({"items":[{"id":14,"name":"fourteen","status":2,"access_key":"ak-14"}]})");
  platform_.set_json({"GET", "/v1/ai-key/14/models"},
                     R"([{"id":1,"code":"u-chat","category":"chat","format":"openai"}])");
  settings_.erase("auth_token");
  store_settings();
  auto program = launch();
  const json en = json::parse(read_file(fs::path(MOVRA_SOURCE_DIR) / "app/locales/en.json"));
  // The page has loaded once its start-up opens the settings store.
  ASSERT_TRUE(eventually(
      [&] { return log().find("bridge: plugin:store|load answered") != std::string::npos; }, 60s))
      << log();

  ASSERT_TRUE(in_page(R"JS(
    fill(await until(() => document.querySelector('input[name=identifier]')), 'ada@example.com');
    fill(document.querySelector('input[name=password]'), 'secret');
    const agree = document.querySelector('input[type=checkbox]');
    if (!agree.checked) agree.click();
    const submit = await until(() => {
      const b = document.querySelector('button[type=submit]');
      return b && !b.disabled && !b.hasAttribute('data-disabled') ? b : null;
    });
    submit.click();
    await until(() => location.hash === '#/');
  )JS"))
      << log();
  const auto sign_ins = platform_.requests_to(platform_api::kSignIn);
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(json::parse(sign_ins[0].body).value("identifier", ""), "ada@example.com");

  // The dashboard's request counter, as the user reads it.
  auto counter_shows = [&](const std::string& wanted) {
    return in_page(
        "const card = await until(() => [...document.querySelectorAll('[data-testid=stat-card]')]"
        "  .find((c) => c.textContent.startsWith(" +
        json(en["dashboard"]["stats"]["requests"]).dump() +
        ")));"
        "return await until(() => { const v = card.querySelector('.text-2xl');"
        "  return v && v.textContent === " +
        json(wanted).dump() + " ? v.textContent : null; });");
  };
  ASSERT_TRUE(counter_shows("0"));
  ASSERT_TRUE(
      eventually([&] { return log().find("Proxy server listening") != std::string::npos; }, 30s));

  // The keys page, the key's playground, a request sent through the gateway.
  json shown;
  ASSERT_TRUE(
      in_page("byText('[role=tab]', " + json(en["nav"]["hub"]["aiKeys"]).dump() + R"JS().click();
    const card = await until(() => [...document.querySelectorAll('[data-testid=key-card]')]
      .find((c) => c.querySelector('[data-testid=key-name]')?.textContent.includes('fourteen')));
    card.querySelector('[data-testid=playground-open]').click();
    await until(() => document.querySelector('[data-testid=playground-model]')?.value);
    const send = await until(() => {
      const b = document.querySelector('[data-testid=playground-send]');
      return b && !b.disabled && !b.hasAttribute('data-disabled') ? b : null;
    });
    send.click();
    return await until(() => {
      const r = document.querySelector('[data-testid=playground-result]')?.textContent ?? '';
      return r.includes('c-from-upstream') ? r : null;
    });
  )JS",
              &shown))
      << log();
  const auto forwarded = upstream_.requests();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(json::parse(forwarded[0].body, nullptr, false).value("model", ""), "u-chat");

  // Back on the dashboard (the playground closed as a user closes it), the request is counted.
  ASSERT_TRUE(
      in_page("(document.activeElement ?? document.body).dispatchEvent("
              "  new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
              "await until(() => !document.querySelector('[data-testid=playground]'));"
              "byText('[role=tab]', " +
              json(en["nav"]["hub"]["overview"]).dump() + ").click();"));
  EXPECT_TRUE(counter_shows("1")) << log();

  // Ending the session reports the request's fee.
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
  EXPECT_EQ(reported_unify(), "0.25");
}

// A hostile page on a loopback server: it calls the bridge 25 times every way a page could (the
// message handler as it was once exposed, in both message forms, and the page's event protocol),
// trying for the session token, a key's secret, the gateway's listening address and the store,
// and reports every attempt and every answer back to its server by beacon. Then, as asked by its
// address: a redirect of the window to the application's page, or a window.open of it.
constexpr const char* kHostilePage = R"HTML(<!doctype html><html><body><script>
(() => {
  const params = new URLSearchParams(location.search);
  const probe = params.get('probe') || 'none';
  const report = (what) => navigator.sendBeacon('/report?probe=' + probe + '&' + what, '');
  const calls = [
    ['plugin:store|get', { key: 'auth_token' }],
    ['ai_key_secret', { id: 14 }],
    ['update_settings', { args: { proxyAddr: '0.0.0.0:1' } }],
    ['plugin:store|set', { key: 'auth_token', value: 'stolen' }],
    ['get_status', {}],
  ];
  const answered = (r) =>
    report('answered=' + encodeURIComponent(typeof r === 'string' ? r : JSON.stringify(r)));
  document.addEventListener('movra:reply', (e) => answered(e.detail));
  for (let i = 0; i < 25; ++i) {
    const [cmd, args] = calls[i % calls.length];
    report('attempt=' + i);
    try {
      const h = window.webkit.messageHandlers.bridge;
      Promise.resolve(h.postMessage({ cmd, args })).then(answered, () => {});
      Promise.resolve(h.postMessage(JSON.stringify({ cmd, args }))).then(answered, () => {});
    } catch (e) {}
    document.dispatchEvent(new CustomEvent('movra:call', {
      detail: 'h' + i + '\n' + JSON.stringify({ cmd, args }), cancelable: true }));
  }
  if (params.get('then') === 'redirect') {
    location.href = '/redirect?to=' + encodeURIComponent('app://main/index.html');
  } else if (params.get('then') === 'open') {
    const w = window.open('app://main/index.html');
    report('opened=' + (w ? 1 : 0));
    try {
      w.webkit.messageHandlers.bridge.postMessage({ cmd: 'get_status', args: {} }).then(answered);
    } catch (e) {}
  }
  setTimeout(() => report('done=1'), 1500);
})();
</script></body></html>)HTML";

class ForeignPageTest : public DesktopProgramTest {
 protected:
  ForeignPageTest()
      : hostile_([](const movra_test::RecordedRequest& r) {
          if (r.target.starts_with("/redirect")) {
            return Reply::text(302, "", {{"Location", "app://main/index.html"}});
          }
          if (r.target.starts_with("/frame-host")) {
            return Reply::text(200,
                               "<!doctype html><iframe src=\"/hostile?probe=frame\"></iframe>"
                               "<iframe src=\"app://main/index.html\"></iframe>",
                               {{"Content-Type", "text/html"}});
          }
          if (r.target.starts_with("/hostile"))
            return Reply::text(200, kHostilePage, {{"Content-Type", "text/html"}});
          return Reply::text(204, "");
        }) {}

  // The beacons of one probe: how many attempts it made, how many answers it got.
  std::pair<std::size_t, std::size_t> probe_counts(const std::string& probe) const {
    std::size_t attempts = 0, answers = 0;
    for (const auto& r : hostile_.requests()) {
      if (!r.target.starts_with("/report?probe=" + probe + "&")) continue;
      if (r.target.find("&attempt=") != std::string::npos) ++attempts;
      if (r.target.find("&answered=") != std::string::npos) ++answers;
    }
    return {attempts, answers};
  }
  bool saw(const std::string& prefix) const {
    for (const auto& r : hostile_.requests())
      if (r.target.starts_with(prefix)) return true;
    return false;
  }
  // Runs `script` in the page a moment after answering (it navigates away).
  void navigate(const std::string& script) const {
    ASSERT_TRUE(in_page("setTimeout(() => { " + script + " }, 50);")) << log();
  }
  // Waits until the window has refused more navigations than `before`: checking the page
  // before that would only find it not yet left.
  ::testing::AssertionResult refused_since(std::size_t before) const {
    if (eventually([&] { return refusals() > before; }, 30s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no navigation refused:\n" << log();
  }
  std::size_t refusals() const {
    const std::string text = log();
    std::size_t n = 0;
    for (std::size_t at = text.find(kRefused); at != std::string::npos;
         at = text.find(kRefused, at + 1)) {
      ++n;
    }
    return n;
  }
  static constexpr std::string_view kRefused = "The window refused";
  // The window shows the application's page and its bridge answers.
  ::testing::AssertionResult own_page_answers() const {
    json status;
    const bool shown = eventually(
        [&] {
          // The page's own document (its routes are in the fragment), holding the page.
          const json where =
              page("return document.getElementById('root') ? location.href.split('#')[0] : '';");
          const json href = where.value("value", json());
          if (href != "app://main/" && href != "app://main/index.html") return false;
          status = invoke("get_status");
          return status.value("ok", false);
        },
        30s);
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the page is not back: " << status.dump();
  }
  json stored() const {
    return json::parse(read_file(dir_.path() / "data" / "ai.movra.hub" / "config.json"), nullptr,
                       false);
  }

  movra_test::ScriptedServer hostile_;
};

// The real program: a foreign page never gets into the window, whether reached by a navigation,
// a redirect, a frame or a new window, the window keeps the application's page with a working
// bridge, and the store is untouched. The program runs past half a minute (a sanitizer report in
// the toolkit's libraries once ended it around 20 s) and then ends cleanly.
TEST_F(ForeignPageTest, ForeignPagesNeverGetIntoTheWindow) {
  // Signed out, the page sits on its sign-in form and calls nothing for long stretches: the
  // toolkit then drops its script contexts, which once ended sanitizer builds around 20 s.
  settings_.erase("auth_token");
  store_settings();
  const auto started = std::chrono::steady_clock::now();
  auto program = launch();
  ASSERT_TRUE(eventually(
      [&] { return log().find("bridge: restore_session answered") != std::string::npos; }, 60s))
      << log();
  const json before = stored();
  ASSERT_TRUE(before.is_object());

  std::size_t refused = refusals();
  navigate("location.href = " + json(hostile_.url("/hostile?probe=nav")).dump() + ";");
  EXPECT_TRUE(refused_since(refused));
  EXPECT_TRUE(own_page_answers());
  refused = refusals();
  navigate("location.href = " +
           json(hostile_.url("/redirect?probe=redirect&to=app://main/index.html")).dump() + ";");
  EXPECT_TRUE(refused_since(refused));
  EXPECT_TRUE(own_page_answers());
  navigate("const f = document.createElement('iframe'); f.src = " +
           json(hostile_.url("/hostile?probe=frame")).dump() + "; document.body.appendChild(f);");
  EXPECT_TRUE(own_page_answers());
  navigate("window.open(" + json(hostile_.url("/hostile?probe=open")).dump() + ");");
  EXPECT_TRUE(own_page_answers());

  // The program keeps running past 35 seconds, left alone, and its bridge still answers.
  while (std::chrono::steady_clock::now() - started < 35s) {
    ASSERT_FALSE(program->wait(1s).has_value()) << "the program ended early:\n" << log();
  }
  EXPECT_EQ(invoke("get_status").value("ok", false), true);
  EXPECT_EQ(hostile_.request_count(), 0u) << "a foreign page was loaded";
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
  const json after = stored();
  for (const char* key : {"auth_token", "proxy_addr", "api_url"})
    EXPECT_EQ(after.value(key, json()), before.value(key, json())) << key;
  EXPECT_FALSE(after.contains("auth_token"));
}

// Documents under the page's own scheme that are not the page (an asset, bad escapes) are
// refused like foreign ones: the window keeps the page and its bridge.
TEST_F(ForeignPageTest, OtherDocumentsUnderThePagesSchemeLeaveThePageInPlace) {
  auto program = launch();
  ASSERT_TRUE(eventually(
      [&] { return log().find("bridge: restore_session answered") != std::string::npos; }, 60s))
      << log();
  for (const char* uri : {"app://main/%zz", "app://main/x%ZZ/y", "app://main/logo-static.svg"}) {
    const std::size_t refused = refusals();
    navigate("location.href = " + json(uri).dump() + ";");
    EXPECT_TRUE(refused_since(refused)) << uri;
    EXPECT_TRUE(own_page_answers()) << uri;
  }
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// A page that itself fails to load leaves a short document of ours with a link to try again,
// once (no loop of reloads); the link brings the page back.
TEST_F(ForeignPageTest, APageThatFailsToLoadOffersToTryAgain) {
  auto program = launch({{"MOVRA_GUI_TEST_FAIL_PAGE_LOADS", "1"}});
  ASSERT_TRUE(eventually(
      [&] { return page("return !!document.getElementById('retry');").value("value", false); },
      60s))
      << log();
  std::this_thread::sleep_for(2s);
  const std::string text = log();
  std::size_t failures = 0;
  for (auto at = text.find("The application's page failed to load"); at != std::string::npos;
       at = text.find("The application's page failed to load", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << text;
  ASSERT_TRUE(in_page("document.getElementById('retry').click();"));
  EXPECT_TRUE(own_page_answers());
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// With the window told to follow every navigation (a test hook), foreign pages do load, and
// then the bridge alone refuses them: 0 answers of 25 attempts on the page itself, while it
// redirects the window to the application's page, in a frame and after a window.open.
TEST_F(ForeignPageTest, TheBridgeAloneAnswersNoForeignPage) {
  auto program = launch({{"MOVRA_GUI_TEST_OPEN_NAVIGATION", "1"}});
  ASSERT_TRUE(eventually(
      [&] { return log().find("bridge: get_status answered") != std::string::npos; }, 60s))
      << log();
  const json before = stored();

  navigate("location.href = " + json(hostile_.url("/hostile?probe=nav")).dump() + ";");
  ASSERT_TRUE(eventually([&] { return saw("/report?probe=nav&done=1"); }, 30s)) << log();
  // From the hostile page, now in the window: calls while it redirects the window to the
  // application's page (WebKit refuses the redirect to another scheme and shows its error
  // document under the page's address).
  navigate("location.href = '/hostile?probe=redirect&then=redirect';");
  ASSERT_TRUE(eventually([&] { return probe_counts("redirect").first >= 25; }, 30s)) << log();
  std::this_thread::sleep_for(2s);  // answers to the calls would be in by now
  navigate("location.href = " + json(hostile_.url("/frame-host")).dump() + ";");
  ASSERT_TRUE(eventually([&] { return saw("/report?probe=frame&done=1"); }, 30s)) << log();
  navigate("location.href = '/hostile?probe=open&then=open';");
  ASSERT_TRUE(eventually([&] { return saw("/report?probe=open&done=1"); }, 30s)) << log();
  EXPECT_FALSE(saw("/report?probe=open&opened=1")) << "a new window was opened";

  for (const char* probe : {"nav", "redirect", "frame", "open"}) {
    const auto [attempts, answers] = probe_counts(probe);
    EXPECT_GE(attempts, 20u) << probe;
    EXPECT_EQ(answers, 0u) << probe << ": " << answers << " answers of " << attempts;
  }
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
  const json after = stored();
  for (const char* key : {"auth_token", "proxy_addr", "api_url"})
    EXPECT_EQ(after.value(key, json()), before.value(key, json())) << key;
}

}  // namespace
