// What an answer owes: a partner-billed provider's answer headers, read for a fresh answer (the
// job wins) and for a poll (the fee wins), and a fee script's result.
#include "movra_hub_core/server/routes/gate/charge.hpp"

#include <gtest/gtest.h>

namespace movra_hub_core::server::routes::gate::charge {
namespace {

// Flattens a Due into one line of text so that a case can state its whole expectation as a string.
// Absent optionals print as "-", which keeps a missing interval apart from an interval of 0, and
// the "partner " prefix shows the partner flag whatever the kind is.
std::string render(const Due& d) {
  const std::string who = d.partner ? "partner " : "";
  switch (d.kind) {
    case Due::Kind::nothing: return who + "none";
    case Due::Kind::void_fee: return who + "void fee";
    case Due::Kind::fee: return who + "fee=" + d.fee.to_string();
    case Due::Kind::task: {
      const output::FeeTask& t = d.task;
      return who + "task path=" + t.path.value_or("-") + " method=" + t.method.value_or("-") +
             " interval=" + (t.interval ? std::to_string(*t.interval) : "-") +
             " expires=" + (t.expires ? std::to_string(*t.expires) : "-");
    }
  }
  return "?";
}

// Runs decide() as for a partner-billed provider: only polled_billing is set on the charge, so the
// outcome rests on the headers and the source. The script callback records a failure if it is
// called. ADD_FAILURE does not leave the lambda, hence the empty optional returned after it.
Due partner(const http::Headers& headers, Source source) {
  Charge charge;
  charge.polled_billing = entity::platform::provider::kUnifiedBilling;
  return decide(charge, source, headers, [] {
    ADD_FAILURE() << "no fee script runs for a partner";
    return std::optional<output::FeeOutput>();
  });
}

TEST(Charge, HeadersOfAPartnerAnswerAndPoll) {
  // Each row gives one header set and the charge expected from both sources. With a job path and a
  // fee of 2, a fresh answer owes the task while a poll owes fee=2. An unreadable fee such as
  // "abc" counts as none on a fresh answer but as a void fee on a poll. A task number that does
  // not parse ("-5", "1h", or 18446744073709551616, one past the unsigned 64-bit maximum) leaves
  // only that field absent and the task stands.
  struct Case {
    http::Headers headers;
    std::string answer;  // a fresh answer's charge
    std::string poll;    // a poll's
  } cases[] = {
      {{{"x-movra-usage-fee", "0.0125"}}, "partner fee=0.0125", "partner fee=0.0125"},
      {{{"X-Movra-Usage-Fee", "3"}}, "partner fee=3", "partner fee=3"},
      {{{"x-movra-usage-fee", "1e3"}}, "partner none", "partner void fee"},  // plain notation only
      {{{"x-movra-usage-fee", "abc"}}, "partner none", "partner void fee"},
      // Not visible ASCII: as if not there.
      {{{"x-movra-usage-fee", "1.5\xc2\xa0"}}, "partner none", "partner none"},
      {{{"x-movra-task-path", "/v1/jobs/7"}, {"x-movra-usage-fee", "2"}},
       "partner task path=/v1/jobs/7 method=- interval=- expires=-",
       "partner fee=2"},
      {{{"x-movra-task-path", "/v1/jobs/7"}, {"x-movra-usage-fee", "x"}},
       "partner task path=/v1/jobs/7 method=- interval=- expires=-",
       "partner void fee"},
      {{{"x-movra-task-path", "/j"},
        {"x-movra-task-method", "POST"},
        {"x-movra-task-interval", "+05"},
        {"x-movra-task-expires", "600"}},
       "partner task path=/j method=POST interval=5 expires=600",
       "partner task path=/j method=POST interval=5 expires=600"},
      {{{"x-movra-task-path", "/j"},
        {"x-movra-task-interval", "-5"},
        {"x-movra-task-expires", "1h"}},
       "partner task path=/j method=- interval=- expires=-",
       "partner task path=/j method=- interval=- expires=-"},
      {{{"x-movra-task-path", "/j"}, {"x-movra-task-interval", "18446744073709551616"}},
       "partner task path=/j method=- interval=- expires=-",
       "partner task path=/j method=- interval=- expires=-"},
      {{{"x-movra-task-path", "/\xe2\x82\xac"}, {"x-movra-usage-fee", "2"}},
       "partner fee=2",
       "partner fee=2"},
      {{}, "partner none", "partner none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(partner(c.headers, Source::request)), c.answer)
        << c.headers.size() << " headers";
    EXPECT_EQ(render(partner(c.headers, Source::poll)), c.poll) << c.headers.size() << " headers";
  }
}

// Any other provider's charge is the fee script's: its job, else its usage, else nothing; the
// headers are not read.
TEST(Charge, AScriptResultOfAnyOtherProvider) {
  entity::platform::Model model;
  // With an input price of 2, three input units cost 3 * 2 = 6. The row whose script brings its
  // own price of 0.5 gives 3 * 0.5 = 1.5 instead, so the script's price goes before the model's.
  model.input_price = Decimal::parse("2").value();
  // No expected string contains a 9, so a header that was read by mistake would show up in the
  // results.
  const http::Headers fee_header = {{"x-movra-usage-fee", "9"}};
  struct Case {
    std::string result;  // the script's JSON; empty: no script runs
    std::string due;
  } cases[] = {
      {R"({"usage":{"input":3}})", "fee=6"},
      {R"({"usage":{"input":3},"price":{"input":"0.5"}})", "fee=1.5"},
      {R"({"usage":{"input":3},"task":{"path":"/t","interval":0}})",
       "task path=/t method=- interval=0 expires=-"},
      {R"({"extra_cost":2})", "fee=0"},
      {R"({"usage":{"input":0}})", "none"},
      {"", "none"},
  };
  Charge charge;
  // The charge keeps only a pointer, so the model must outlive every decide() call that uses it.
  charge.model = &model;
  charge.polled_billing = 0;
  for (const auto& c : cases) {
    // An empty result stands for a provider without a script. A lone extra_cost still yields a
    // fee, of 0, whereas a usage of zero units yields none. The task's interval of 0 passes
    // through unchanged here, as the minimum of 1 is applied later by follow().
    const Due due = decide(charge, Source::request, fee_header, [&] {
      return c.result.empty() ? std::nullopt
                              : std::optional(output::FeeOutput::parse(c.result).value());
    });
    EXPECT_EQ(render(due), c.due) << c.result;
  }
}

// A poll's next round takes what the job names and keeps the rest; the interval is at least 1.
TEST(Charge, FollowUpOfAPolledTask) {
  task_queue::BillingTask task;
  task.path = "/a";
  task.method = "get";
  task.interval_secs = 7;
  task.expires_at = 100;
  // follow() changes the task in place. The absent path keeps "/a", the method is replaced, and
  // the interval of 0 is raised to 1.
  follow(task,
         output::FeeTask{
             .path = std::nullopt, .method = "post", .interval = 0, .expires = 5, .body = "b"});
  EXPECT_EQ(task.path, "/a");
  EXPECT_EQ(task.method, "post");
  EXPECT_EQ(task.interval_secs, 1u);
  // The job's expires of 5 and its body "b" are not carried over: the deadline stays at 100 and
  // the task still has no body.
  EXPECT_EQ(task.expires_at, 100);
  EXPECT_FALSE(task.body.has_value());
  output::FeeTask next;
  next.path = "/b";
  // Only the path is named this time, so the interval stays at the 1 left by the previous round
  // and does not go back to the initial 7.
  follow(task, next);
  EXPECT_EQ(task.path, "/b");
  EXPECT_EQ(task.interval_secs, 1u);
}

}  // namespace
}  // namespace movra_hub_core::server::routes::gate::charge
