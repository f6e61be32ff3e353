#pragma once
// The program's one logger. Every record carries its module path as target and its source
// line. A file that logs declares, at namespace scope:
//   constexpr std::string_view kLogTarget = "movra_hub_core::entity::config";
// The macros check the level first, so the message is not formatted (and its arguments are
// not evaluated) when the level is off.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movra_hub_core::log {

struct Options {
  std::string level = "info";         // error, warn, info, debug, trace (anything else: info)
  std::optional<std::string> folder;  // also write "movra-hub-gui.log" there
  std::uint64_t max_size_mb = 10;     // roll the file at this size, keep 5 rolled files
};

// Sets the one logger up (console, and the rolled file when a folder is given) and writes
// "Logging initialized (level={}, path={})". Failing to open the file keeps the console.
// `path_shown`: the path as that record shows it, when not the folder (or "console" without one).
void init(const Options& options, std::optional<std::string> path_shown = std::nullopt);

// Logs one warning when `built_in` (the build's default pass phrase of secret decryption) is
// empty: no platform secret can be decrypted then, so no direct key can ever match. Programs call
// it once after init.
void warn_if_no_pass_phrase(std::string_view built_in);

// The level named by `name`; unknown names give info.
spdlog::level::level_enum parse_level(std::string_view name);

// The logger the macros write to (spdlog's default logger).
inline spdlog::logger* logger() { return spdlog::default_logger_raw(); }

}  // namespace movra_hub_core::log

// The target travels in the record's function-name slot, printed by the "%!" pattern flag.
#define MOVRA_LOG_AT(lvl, ...)                                                             \
  do {                                                                                     \
    auto* movra_logger_ = ::movra_hub_core::log::logger();                                 \
    if (movra_logger_->should_log(lvl)) {                                                  \
      movra_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, kLogTarget.data()}, lvl, \
                         __VA_ARGS__);                                                     \
    }                                                                                      \
  } while (0)

#define MOVRA_ERROR(...) MOVRA_LOG_AT(::spdlog::level::err, __VA_ARGS__)
#define MOVRA_WARN(...) MOVRA_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define MOVRA_INFO(...) MOVRA_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define MOVRA_DEBUG(...) MOVRA_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
