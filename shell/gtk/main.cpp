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
#include <kel_utils/allocator.hpp>
#include <kel_utils/crypto.hpp>
#include <movra_hub_core/entity/config.hpp>
#include <movra_hub_core/log.hpp>
#include <movra_hub_core/server/mgmt/state.hpp>

#include "desktop.hpp"
#include "embedded_assets.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "ai.movra.hub";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Shared by main and the thread that runs build_context. There is no lock: the thread writes it,
// and main reads it only after pthread_join.
struct ContextJob {
  std::optional<movra_hub_gui::AppContext> context;
  bool failed = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that leaves a thread's start function ends the process through std::terminate, so
  // any failure becomes a flag that main can report.
  try {
    job->context.emplace(movra_hub_gui::AppContext{movra_hub_gui::embedded_assets(), kIdentifier});
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Takes a non-empty MOVRA_HUB_RESOURCE_DIR as it stands, otherwise works from where the executable
// lies. With /usr/bin/movra-hub-gui, exe is /usr/bin, so /usr/share/movra-hub-gui is tried first
// and /usr/bin/resources is the fallback when that is not a directory.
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
  kel_utils::tune_malloc_for_requests();
  {
    const movra_hub_core::entity::Config config = movra_hub_core::entity::Config::load();
    if (config.log_path) {
      std::error_code ignored;  // a folder that cannot be made shows when the file is opened
      fs::create_directories(*config.log_path, ignored);
    }
    movra_hub_core::log::init({.level = config.log_level_or_default(),
                               .folder = config.log_path,
                               .max_size_mb = config.log_max_size_mb},
                              movra_hub_core::server::mgmt::state::debug_text(config.log_path));
  }  // the configuration serves the logging only: the service reads the settings store
  movra_hub_core::log::warn_if_no_pass_phrase(kel_utils::Crypto::default_pass_phrase());

  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  // The checks run left to right and stop at the first failure, so the thread is never created
  // with attributes that were not set up or lack the larger stack.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, build_context, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  // The job lives on main's stack and the thread writes into it, so main must wait here before it
  // reads the result or returns.
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "movra-hub-gui: the application context failed during its creation\n");
    return 101;
  }

  movra_hub_gui::DesktopOptions options;
  // On a usual Linux desktop this is ~/.local/share/ai.movra.hub, or the same folder name under
  // XDG_DATA_HOME when that is set.
  options.data_dir = fs::path(g_get_user_data_dir()) / job.context->identifier;
  options.resource_dir = resource_dir();
  const char* hooks = std::getenv("MOVRA_GUI_TEST_HOOKS");
  // Only the exact text "1" turns the hooks on. The null check comes first because a std::string
  // cannot be built from a null pointer.
  options.test_hooks = hooks && std::string(hooks) == "1";
  // Without the hooks the other test variables are not even read, and their options keep the
  // defaults from DesktopOptions.
  if (options.test_hooks) {
    if (const char* socket = std::getenv("MOVRA_GUI_TEST_SOCKET"))
      options.test_control_socket = socket;
    if (const char* api = std::getenv("MOVRA_GUI_TEST_API_URL")) options.test_api_url = api;
    const char* open = std::getenv("MOVRA_GUI_TEST_OPEN_NAVIGATION");
    options.test_open_navigation = open && std::string(open) == "1";
    // Text that does not start with a number gives 0, which means no page load is made to fail.
    if (const char* fail = std::getenv("MOVRA_GUI_TEST_FAIL_PAGE_LOADS"))
      options.test_failed_page_loads = std::atoi(fail);
  }
  return movra_hub_gui::run_desktop(*job.context, options);
}
