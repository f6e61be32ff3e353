/*
 * Parses one command's argument text once and hands out typed values from it on request. The
 * constructor keeps the parse result, failed or not. Each typed getter goes through read, which
 * lets find locate the member and then converts it. A failure in either step comes back as text
 * naming the argument and the command, so malformed text is reported by the getters and not at
 * construction.
 */
#include "movra_hub_gui_lib/args.hpp"

#include <fmt/format.h>

#include <movra_hub_core/json/record.hpp>

namespace movra_hub_gui_lib {

namespace json = movra_hub_core::json;

namespace {

constexpr auto kSignInArgs = json::record<SignInArgs>(
    "SignInArgs", json::required("apiUrl", &SignInArgs::api_url),
    json::required("identifier", &SignInArgs::identifier),
    json::required("type", &SignInArgs::type), json::optional("password", &SignInArgs::password));

constexpr auto kUpdateSettingsArgs = json::record<UpdateSettingsArgs>(
    "UpdateSettingsArgs", json::min_items(0),
    json::optional("proxyAddr", &UpdateSettingsArgs::proxy_addr),
    json::optional("refreshIntervalSecs", &UpdateSettingsArgs::refresh_interval_secs),
    json::optional("syncMaxSec", &UpdateSettingsArgs::sync_max_sec),
    json::optional("logLevel", &UpdateSettingsArgs::log_level));

}  // namespace

Result<SignInArgs> SignInArgs::from_json(const json::Value& value) {
  return kSignInArgs.read(value);
}

Result<UpdateSettingsArgs> UpdateSettingsArgs::from_json(const json::Value& value) {
  return kUpdateSettingsArgs.read(value);
}

// Empty text is read as an empty object, so a command called without arguments reports a missing
// key and not a parse error.
CommandArgs::CommandArgs(std::string_view command, std::string_view args_json)
    : command_(command), args_(json::parse(args_json.empty() ? "{}" : args_json)) {}

Result<const json::Value*> CommandArgs::find(std::string_view name) const {
  const auto refuse = [&](std::string_view why) {
    return movra_hub_core::fail(
        fmt::format("invalid args `{}` for command `{}`: {}", name, command_, why));
  };
  if (!args_) return refuse(args_.error());
  const json::Value* found = nullptr;
  if (args_->kind() == json::Kind::object) {
    for (const json::Member& m : args_->members()) {
      // The loop goes on after a match, so the last of several equal keys wins.
      if (m.key == name) found = &m.value;
    }
  }
  // A document that is an array or a scalar also ends here, reported as a missing key.
  if (found == nullptr) {
    return refuse(fmt::format("command {} missing required key {}", command_, name));
  }
  // Points into args_, so it must not be used after this object is gone.
  return found;
}

template <class T>
Result<T> CommandArgs::read(std::string_view name) const {
  Result<const json::Value*> value = find(name);
  if (!value) return movra_hub_core::fail(std::move(value.error()));
  T out{};
  if (auto e = json::convert(**value, out)) {
    return movra_hub_core::fail(
        fmt::format("invalid args `{}` for command `{}`: {}", name, command_, e->text));
  }
  return out;
}

Result<std::uint64_t> CommandArgs::id() const { return read<std::uint64_t>("id"); }
Result<std::string> CommandArgs::lang() const { return read<std::string>("lang"); }
Result<SignInArgs> CommandArgs::sign_in_args() const { return read<SignInArgs>("args"); }
Result<UpdateSettingsArgs> CommandArgs::update_settings_args() const {
  return read<UpdateSettingsArgs>("args");
}

}  // namespace movra_hub_gui_lib
