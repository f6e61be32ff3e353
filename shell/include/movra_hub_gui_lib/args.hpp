#pragma once
// The arguments of the front-end's commands, read from the call's JSON object. Argument names
// and the keys inside argument records are camelCase. A refusal is the page's error
// "invalid args `{arg}` for command `{command}`: {why}", where why is
// "command {command} missing required key {arg}" or the JSON reader's account of the value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <movra_hub_core/json/value.hpp>
#include <movra_hub_core/result.hpp>

namespace movra_hub_gui_lib {

using movra_hub_core::Result;

// `args` of sign_in: {apiUrl, identifier, type, password}, or an array of exactly these four
// (password given, null for none). A repeated key is refused; unknown keys are ignored.
struct SignInArgs {
  std::string api_url;
  std::string identifier;
  std::int32_t type = 0;
  std::optional<std::string> password;  // absent and null: none

  static Result<SignInArgs> from_json(const movra_hub_core::json::Value& value);
};

// `args` of update_settings: every field optional, null counting as absent; also an array of at
// most four values in this order.
struct UpdateSettingsArgs {
  std::optional<std::string> proxy_addr;
  std::optional<std::uint64_t> refresh_interval_secs;
  std::optional<std::uint64_t> sync_max_sec;
  std::optional<std::string> log_level;

  static Result<UpdateSettingsArgs> from_json(const movra_hub_core::json::Value& value);
};

// The arguments of one call of `command`.
class CommandArgs {
 public:
  // An empty text counts as {}; a text that is not JSON fails each argument read from it.
  CommandArgs(std::string_view command, std::string_view args_json);

  // `id`: a JSON integer from 0 to 2^64-1 (not 12.0, "12", -3 or 1.5).
  Result<std::uint64_t> id() const;
  // `lang`: a JSON text.
  Result<std::string> lang() const;
  // `args` of sign_in and of update_settings.
  Result<SignInArgs> sign_in_args() const;
  Result<UpdateSettingsArgs> update_settings_args() const;

 private:
  // The value of argument `name` (the last when repeated), or the refusal.
  Result<const movra_hub_core::json::Value*> find(std::string_view name) const;
  template <class T>
  Result<T> read(std::string_view name) const;

  std::string command_;
  Result<movra_hub_core::json::Value> args_;
};

}  // namespace movra_hub_gui_lib
