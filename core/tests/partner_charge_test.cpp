// What a partner-billed provider's answer headers say a request costs.
#include "movra_hub_core/server/routes/gate/utils/partner.hpp"

#include <gtest/gtest.h>

namespace movra_hub_core::server::routes::gate::utils {
namespace {

// An absent task field prints as "-" and a charge with neither part as "none", so one string
// comparison covers the whole charge. A fee set beside a task would be appended as well, ending
// the text in "expires=-fee=2", which no case expects.
std::string render(const PartnerCharge& c) {
  std::string out;
  if (c.task) {
    out += "task path=" + c.task->path.value_or("-") + " method=" + c.task->method.value_or("-") +
           " interval=" + (c.task->interval ? std::to_string(*c.task->interval) : "-") +
           " expires=" + (c.task->expires ? std::to_string(*c.task->expires) : "-");
  }
  if (c.fee) out += "fee=" + c.fee->to_string();
  return out.empty() ? "none" : out;
}

// A readable task path takes precedence: the fee of 2 sent along with /v1/jobs/7 is not charged.
// When the path holds bytes outside ASCII there is no task, and the same fee counts. A bad
// interval or expiry empties that field alone: "+05" reads as 5, while "-5", "1h" and
// 18446744073709551616, one more than 64 bits hold, give "-".
TEST(PartnerCharge, HeadersOfAPartnerAnswer) {
  struct Case {
    http::Headers headers;
    std::string charge;
  } cases[] = {
      {{{"x-movra-usage-fee", "0.0125"}}, "fee=0.0125"},
      {{{"X-Movra-Usage-Fee", "3"}}, "fee=3"},
      {{{"x-movra-usage-fee", "1e3"}}, "none"},  // plain notation only
      {{{"x-movra-usage-fee", "abc"}}, "none"},
      {{{"x-movra-usage-fee", "1.5\xc2\xa0"}}, "none"},  // not visible ASCII
      {{{"x-movra-task-path", "/v1/jobs/7"}, {"x-movra-usage-fee", "2"}},
       "task path=/v1/jobs/7 method=- interval=- expires=-"},
      {{{"x-movra-task-path", "/j"},
        {"x-movra-task-method", "POST"},
        {"x-movra-task-interval", "+05"},
        {"x-movra-task-expires", "600"}},
       "task path=/j method=POST interval=5 expires=600"},
      {{{"x-movra-task-path", "/j"},
        {"x-movra-task-interval", "-5"},
        {"x-movra-task-expires", "1h"}},
       "task path=/j method=- interval=- expires=-"},
      {{{"x-movra-task-path", "/j"}, {"x-movra-task-interval", "18446744073709551616"}},
       "task path=/j method=- interval=- expires=-"},
      {{{"x-movra-task-path", "/\xe2\x82\xac"}, {"x-movra-usage-fee", "2"}}, "fee=2"},
      {{}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(read_partner_charge(c.headers)), c.charge) << c.headers.size() << " headers";
  }
}

}  // namespace
}  // namespace movra_hub_core::server::routes::gate::utils
