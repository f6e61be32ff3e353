/*
 * Builds the process-wide logger from the options: a console sink, plus a size-rotated file when a
 * folder is given. A file that cannot be opened leaves logging on the console alone, and its error
 * is reported through the finished logger.
 */
#include "movra_hub_core/log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <filesystem>
#include <vector>

namespace movra_hub_core::log {

namespace {
constexpr std::string_view kLogTarget = "movra_hub_core::log";
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %!:%# %v";
constexpr std::size_t kRolledFiles = 5;  // kept besides the file being written
}  // namespace

// The match is exact and case-sensitive: "WARN" or "warning" falls through to info, as does an
// empty name.
spdlog::level::level_enum parse_level(std::string_view name) {
  if (name == "error") return spdlog::level::err;
  if (name == "warn") return spdlog::level::warn;
  if (name == "debug") return spdlog::level::debug;
  if (name == "trace") return spdlog::level::trace;
  return spdlog::level::info;
}

void init(const Options& options, std::optional<std::string> path_shown) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  std::string file_error;
  if (options.folder) {
    try {
      const auto path = std::filesystem::path(*options.folder) / "movra-hub-gui.log";
      // Zero is raised to 1, so the smallest limit is 1048576 bytes; with five rolled files that
      // is about 6 MiB on disk.
      const std::size_t max_bytes =
          static_cast<std::size_t>(std::max<std::uint64_t>(options.max_size_mb, 1)) * 1024 * 1024;
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          path.string(), max_bytes, kRolledFiles));
    } catch (const std::exception& e) {
      // Kept until the new default logger is in place.
      file_error = e.what();
    }
  }
  auto logger = std::make_shared<spdlog::logger>("movra-hub", sinks.begin(), sinks.end());
  // The pattern ends the time with a literal Z, which is true only with UTC here.
  logger->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  logger->set_level(parse_level(options.level));
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(std::move(logger));

  // `path_shown` changes only this text, not where the file is opened.
  MOVRA_INFO("Logging initialized (level={}, path={})", options.level,
             path_shown ? *path_shown : options.folder.value_or(std::string("console")));
  if (!file_error.empty()) MOVRA_WARN("Log file not opened: {}", file_error);
}

void warn_if_no_pass_phrase(std::string_view built_in) {
  if (!built_in.empty()) return;
  MOVRA_WARN(
      "No pass phrase for platform secrets was built in: engine keys and secrets cannot be "
      "decrypted. Build with MOVRA_DEFAULT_PASS_PHRASE set (scripts/run takes it from the "
      "environment).");
}

}  // namespace movra_hub_core::log
