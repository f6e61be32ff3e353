// The gateway under measurement: the real service (Service::create and start, as movra-hub runs
// it) against the fake platform, whose catalog and account are the test fixture with every
// provider pointed at the given upstream. Model "m-a" (key sk-real-eleven) is charged by the base
// fee script; "u-chat" (key sk-real-fourteen) belongs to a partner provider billed by tasks.
//
//   bench_gateway --upstream URL [--dir PATH] [--threads N] [--refresh-secs S]
//                 [--report-secs S] [--task-scan-ms N] [--platform URL]
//   bench_gateway --platform-only --upstream URL
//
// The gateway prints its URL on its first line once the first catalog fetch is done, then runs
// until its standard input closes or SIGTERM/SIGINT, and stops gracefully (forced usage report,
// shutdown, wait). With its own fake platform it prints, last, one JSON line of what the platform
// received: {"reports":N,"self_token":"...","unify_token":"...","catalog_fetches":N}. With
// --platform it reports to a platform started with --platform-only, which prints its URL and
// answers the line "usage" with that JSON until its standard input closes, and the lines "catalog
// hang", "catalog bad" and "catalog ok" with "ok" once its catalog answers so.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kel_utils/allocator.hpp"
#include "kel_utils/io_pool.hpp"
#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/entity/config.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/server/serve.hpp"
#include "movra_test/fake_platform.hpp"
#include "movra_test/platform_fixture.hpp"
#include "movra_test/raw_client.hpp"
#include "movra_test/run.hpp"

namespace {

namespace asio = boost::asio;
namespace platform_api = movra_test::platform;
using movra_hub_core::Decimal;
using movra_hub_core::entity::Config;
using movra_hub_core::server::Service;
using movra_hub_core::server::mgmt::MgmtApiState;
using nlohmann::json;

struct Args {
  std::string upstream;
  std::optional<std::string> platform;
  bool platform_only = false;
  std::string dir;
  std::size_t threads = 0;
  std::uint64_t refresh_secs = 0;
  std::uint64_t report_secs = 0;
  std::uint64_t task_scan_ms = 1000;
  std::string log_level = "warn";
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "bench_gateway: " << why << "\n";
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(k + " needs a value");
      return argv[++i];
    };
    if (k == "--upstream")
      a.upstream = value();
    else if (k == "--platform")
      a.platform = value();
    else if (k == "--platform-only")
      a.platform_only = true;
    else if (k == "--dir")
      a.dir = value();
    else if (k == "--threads")
      a.threads = std::stoul(value());
    else if (k == "--refresh-secs")
      a.refresh_secs = std::stoull(value());
    else if (k == "--report-secs")
      a.report_secs = std::stoull(value());
    else if (k == "--task-scan-ms")
      a.task_scan_ms = std::stoull(value());
    else if (k == "--log-level")
      a.log_level = value();
    else
      usage("unknown argument " + k);
  }
  if (a.upstream.empty() && !a.platform) usage("--upstream URL is required");
  return a;
}

// The fixture platform with provider 3 at "{upstream}/v1" (clients call "/v1/...") and the
// partners at "{upstream}"; usage reports accepted.
void script_platform(movra_test::FakePlatform& platform, const std::string& upstream) {
  json catalog = json::parse(movra_test::fixture::read("catalog.json"));
  for (auto& p : catalog["providers"]) p["base_url"] = p["id"] == 3 ? upstream + "/v1" : upstream;
  platform.set_json(platform_api::kCatalog, catalog.dump());
  platform.set_json(platform_api::kAccountCatalog, movra_test::fixture::read("account.json"));
  platform.set_json(platform_api::kUsage, R"({"data":{}})");
}

// What the platform received: the number of usage reports and the sums of their fees.
std::string usage_received(const movra_test::FakePlatform& platform) {
  Decimal self, unify;
  std::size_t reports = 0;
  for (const auto& r : platform.requests_to(platform_api::kUsage)) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) continue;
    ++reports;
    auto add = [&](Decimal& sum, const char* member) {
      if (!body.contains(member) || !body[member].is_string()) return;
      if (auto d = Decimal::parse(body[member].get<std::string>())) {
        if (auto s = sum.checked_add(*d)) sum = *s;
      }
    };
    add(self, "self_token");
    add(unify, "unify_token");
  }
  return json{{"reports", reports},
              {"self_token", self.to_string()},
              {"unify_token", unify.to_string()},
              {"catalog_fetches", platform.requests_to(platform_api::kCatalog).size()}}
      .dump();
}

int platform_only(const Args& args) {
  movra_test::FakePlatform platform;
  script_platform(platform, args.upstream);
  std::cout << platform.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "usage") {
      std::cout << usage_received(platform) << std::endl;
    } else if (line == "catalog hang") {  // catalog fetches get no answer until "catalog ok"
      platform.set_reply(platform_api::kCatalog, movra_test::Reply::hang());
      std::cout << "ok" << std::endl;
    } else if (line == "catalog bad") {  // a catalog that is not an object
      platform.set_json(platform_api::kCatalog, "[]");
      std::cout << "ok" << std::endl;
    } else if (line == "catalog ok") {
      script_platform(platform, args.upstream);
      std::cout << "ok" << std::endl;
    }
  }
  return 0;
}

// Waits for a signal or the shutdown signal (sent when stdin closes), then stops as the program
// does: forced report, shutdown, bounded wait.
asio::awaitable<bool> serve_until_stopped(MgmtApiState state, asio::signal_set& signals) {
  using namespace asio::experimental::awaitable_operators;
  co_await (signals.async_wait(asio::use_awaitable) || state.control->shutdown.wait());
  co_await state.sync_fee(true);
  state.shutdown("bench stop");
  co_return co_await state.wait_stopped(std::chrono::minutes(2));
}

int gateway(const Args& args) {
  // Standard output carries the URL and the usage line; records go to stderr.
  auto logger = spdlog::stderr_color_mt("movra-hub");
  logger->set_level(movra_hub_core::log::parse_level(args.log_level));
  spdlog::set_default_logger(std::move(logger));
  std::optional<movra_test::FakePlatform> own_platform;
  std::string platform_url;
  if (args.platform) {
    platform_url = *args.platform;
  } else {
    own_platform.emplace();
    script_platform(*own_platform, args.upstream);
    platform_url = own_platform->base_url();
  }

  Config config = Config::default_config();
  config.api_url = platform_url;
  config.auth_token = std::string(platform_api::kSessionToken);
  const std::uint16_t port = movra_test::free_port();
  config.proxy_addr = "127.0.0.1:" + std::to_string(port);
  config.mgmt_addr = "127.0.0.1:" + std::to_string(movra_test::free_port());
  if (!args.dir.empty()) config.kv_db_path = args.dir;
  config.refresh_interval_secs = args.refresh_secs;
  config.cache_scan_interval = args.report_secs;
  config.task_scan_interval_ms = args.task_scan_ms;

  int code = 0;
  {
    kel_utils::IoPool pool(args.threads);
    asio::signal_set signals(pool.context(), SIGINT, SIGTERM);
    // Every platform of the bench serves the fixture account, encrypted under its phrase.
    movra_hub_core::server::ServiceOptions options;
    options.pass_phrase = std::string(movra_test::fixture::kPassPhrase);
    auto service = Service::create(config, pool.executor(), options);
    if (!service) {
      std::cerr << "bench_gateway: " << service.error() << "\n";
      return 1;
    }
    auto started = movra_test::run(pool.executor(), Service::start(std::move(*service)));
    if (!started) {
      std::cerr << "bench_gateway: " << started.error() << "\n";
      return 1;
    }
    const MgmtApiState state = std::move(*started);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state.status().provider_count == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::cerr << "bench_gateway: the first catalog fetch did not complete\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cerr << "bench_gateway: " << pool.size() << " worker threads\n";
    std::cout << "http://127.0.0.1:" << port << std::endl;

    // A closed standard input stops the service as a signal does; the thread is left blocked
    // in its read when a signal came first (the process ends with _exit below).
    std::thread([control = state.control] {
      std::string line;
      while (std::getline(std::cin, line)) {}
      control->shutdown.request_stop();
    }).detach();
    if (!movra_test::run(pool.executor(), serve_until_stopped(state, signals))) {
      std::cerr << "bench_gateway: the service did not stop in time\n";
      code = 1;
    }
  }
  if (own_platform) std::cout << usage_received(*own_platform) << std::endl;
  std::fflush(stdout);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  kel_utils::tune_malloc_for_requests();
  const Args args = parse(argc, argv);
  return args.platform_only ? platform_only(args) : gateway(args);
}
