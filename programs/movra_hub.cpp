// movra-hub: loads the gateway configuration as the service will and prints it.
// The gateway service itself is not part of this program yet.
#include <cstdio>
#include <string_view>

#include "kel_utils/crypto.hpp"
#include "movra_hub_core/entity/config.hpp"
#include "movra_hub_core/log.hpp"

namespace {
constexpr std::string_view kLogTarget = "movra_hub";
}

int main() {
  using movra_hub_core::entity::Config;
  Config config = Config::load();
  movra_hub_core::log::init({.level = config.log_level_or_default(),
                             .folder = config.log_path,
                             .max_size_mb = config.log_max_size_mb});
  movra_hub_core::log::warn_if_no_pass_phrase(kel_utils::Crypto::default_pass_phrase());

  Config shown = config;
  if (shown.auth_token) shown.auth_token = "********";
  MOVRA_INFO("Configuration loaded (signed in: {})", config.auth_token ? "yes" : "no");
  std::printf("%s\n", movra_hub_core::entity::config::to_json(shown).c_str());
  std::printf("proxy listener %s, management listener %s, platform %s\n",
              config.proxy_addr_or_default().c_str(), config.mgmt_addr_or_default().c_str(),
              config.api_url_or_default().c_str());
  std::printf("The gateway service is not built yet: nothing is listening.\n");
  return 0;
}
