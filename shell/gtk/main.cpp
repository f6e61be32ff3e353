// movra-hub-gui: the desktop program. Logging first, then the application context on a thread of
// its own with an 8 MiB stack, then the window, tray and gateway service (desktop.cpp).
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <glib.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <movra_hub_core/entity/config.hpp>
#include <movra_hub_core/server/mgmt/state.hpp>

#include "desktop.hpp"
#include "embedded_assets.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "ai.movra.hub";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void set_up_logging(const movra_hub_core::entity::Config& config) {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
  if (config.log_path) {
    std::error_code ec;
    fs::create_directories(*config.log_path, ec);  // a failure shows when the file is opened
    try {
      const std::size_t max_size = static_cast<std::size_t>(config.log_max_size_mb) * 1048576;
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (fs::path(*config.log_path) / "movra-hub-gui.log").string(),
          max_size == 0 ? 1048576 : max_size, 5));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "movra-hub-gui: cannot open the log file: %s\n", e.what());
    }
  }
  auto logger = std::make_shared<spdlog::logger>("movra-hub-gui", sinks.begin(), sinks.end());
  const std::string level = config.log_level_or_default();
  spdlog::level::level_enum parsed = spdlog::level::from_str(level);
  // A name that is no level keeps "info" (from_str answers "off" for those).
  if (parsed == spdlog::level::off && level != "off") parsed = spdlog::level::info;
  logger->set_level(parsed);
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
  spdlog::info("Logging initialized (level={}, path={})", level,
               movra_hub_core::server::mgmt::state::debug_text(config.log_path));
}

struct ContextJob {
  std::optional<movra_hub_gui::AppContext> context;
  bool failed = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(movra_hub_gui::AppContext{movra_hub_gui::embedded_assets(), kIdentifier});
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

fs::path resource_dir() {
  if (const char* env = std::getenv("MOVRA_HUB_RESOURCE_DIR"); env && *env) return env;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const fs::path installed = exe.parent_path() / "share" / "movra-hub-gui";
  if (fs::is_directory(installed, ec)) return installed;
  return exe / "resources";
}

}  // namespace

int main() {
  set_up_logging(movra_hub_core::entity::Config::load());

  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, build_context, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "movra-hub-gui: the application context failed during its creation\n");
    return 101;
  }

  movra_hub_gui::DesktopOptions options;
  options.data_dir = fs::path(g_get_user_data_dir()) / job.context->identifier;
  options.resource_dir = resource_dir();
  const char* hooks = std::getenv("MOVRA_GUI_TEST_HOOKS");
  options.test_hooks = hooks && std::string(hooks) == "1";
  return movra_hub_gui::run_desktop(*job.context, options);
}
