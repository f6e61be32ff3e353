// Billing-task recovery, the scanner and the poll, against a scripted upstream on loopback and a
// real store folder.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <kel_utils/io_pool.hpp>
#include <thread>

#include "fee_test_support.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/server/routes/gate/task_queue.hpp"
#include "movra_test/run.hpp"
#include "movra_test/scripted_server.hpp"
#include "movra_test/temp_dir.hpp"
#include "service_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using movra_hub_core::Decimal;
using movra_hub_core::Result;
using movra_hub_core::entity::Config;
using movra_hub_core::entity::ProxyState;
using movra_hub_core::entity::fee::AccountFee;
using movra_hub_core::server::routes::gate::BillingTask;
using movra_hub_core::server::routes::gate::TaskQueue;
using movra_hub_core::server::routes::gate::TaskScanner;
using movra_hub_core::server::routes::gate::TaskSecrets;
using movra_hub_core::server::routes::gate::output::FeeTask;
using movra_hub_core::server::routes::gate::task_queue::poll_target_fault;
using movra_test::Reply;
using nlohmann::json;
using service_test::now_seconds;
using namespace std::chrono_literals;

constexpr std::uint64_t kOwn = 3;      // own billing, model 300001001 priced 0.000002 / 0.000008
constexpr std::uint64_t kPartner = 5;  // unified billing
constexpr std::uint64_t kModelA = 300001001;
constexpr std::string_view kSecret = "engine-secret-7f31";
constexpr std::string_view kKey = "engine-key-52c9";

class TaskPollTest : public ::testing::Test {
 protected:
  void SetUp() override { make_state(50, 0); }

  // A fresh state on the test's store folder (the previous one closed first).
  // The key comes from the key file beside the store, as a service takes it.
  void make_state(std::uint64_t scan_ms, std::uint64_t permits) {
    state_.reset();
    kv_.reset();
    auto opened = kel_kvdb::KvStore::open_local(store_path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    kv_ = std::make_shared<const kel_kvdb::KvStore>(std::move(*opened));
    Config config = Config::default_config();
    config.task_scan_interval_ms = scan_ms;
    TaskSecrets secrets = TaskQueue::open_secrets(*kv_, key_file());
    state_.emplace(ProxyState::create(config, movra_hub_core::http::Client(pool_.executor()), kv_,
                                      TaskQueue(kv_, permits, secrets, store_path().string()),
                                      std::string(movra_test::fixture::kPassPhrase)));
  }

  fs::path store_path() const { return store_root_ / "kvdb"; }
  fs::path key_file() const { return TaskSecrets::key_file_for(store_path()); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return movra_test::run(pool_.executor(), std::move(task));
  }

  const TaskQueue& queue() const { return *state_->task_queue; }

  void TearDown() override { stop_scanners(); }

  TaskScanner start_scanner(std::chrono::milliseconds poll_timeout = 60s) {
    scanners_.push_back(run(queue().recover_and_start(*state_, poll_timeout)));
    return scanners_.back();
  }
  void stop_scanners() {
    for (const TaskScanner& s : scanners_) {
      s.stop();
      EXPECT_TRUE(run(s.wait_stopped(10s)));
    }
    scanners_.clear();
  }

  void load_catalog() {
    service_test::install_catalog(*state_, service_test::catalog_at(upstream_.url("")));
  }

  static BillingTask make(std::uint64_t provider, std::string path, std::string method = "get",
                          std::uint64_t model = kModelA) {
    FeeTask job;
    job.path = std::move(path);
    job.method = std::move(method);
    return BillingTask::create(11, 31, provider, model, "chat", provider == kPartner ? 2 : 0, "m-a",
                               std::string(kSecret), std::string(kKey), std::nullopt, job);
  }

  // Stored and scheduled, then taken off the heap as a scan takes it.
  BillingTask taken(const BillingTask& task) {
    EXPECT_TRUE(run(queue().enqueue(task)).has_value());
    clear_heap();
    return task;
  }

  // `count` partner tasks "/jobs/0", "/jobs/1", ... due now, stored; then a new state over the
  // same store, as at a start, with the catalog loaded. Returns the tasks.
  std::vector<BillingTask> restart_with_due(int count, std::uint64_t scan_ms,
                                            std::uint64_t permits) {
    std::vector<BillingTask> tasks;
    const std::int64_t now = now_seconds();
    for (int i = 0; i < count; ++i) {
      BillingTask t = make(kPartner, "/jobs/" + std::to_string(i));
      t.next_run_at = now;
      t.interval_secs = 1;
      EXPECT_TRUE(run(queue().enqueue(t)).has_value());
      tasks.push_back(std::move(t));
    }
    make_state(scan_ms, permits);
    load_catalog();
    return tasks;
  }

  void clear_heap() {
    while (queue().heap().value.pop()) {}
  }

  std::optional<json> stored(const std::string& key) {
    auto value = run(kv_->get("fee_tasks", key));
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }
  std::optional<json> record(const std::string& id) { return stored("task:" + id); }

  AccountFee fees() const {
    std::lock_guard lock(state_->account_fee->mutex);
    return state_->account_fee->value;
  }
  void clear_fees() const {
    std::lock_guard lock(state_->account_fee->mutex);
    state_->account_fee->value = AccountFee();
  }

  movra_test::TempDir dir_;
  fs::path store_root_ = dir_.path();
  kel_utils::IoPool pool_{4};
  movra_test::ScriptedServer upstream_;
  std::shared_ptr<const kel_kvdb::KvStore> kv_;
  std::optional<ProxyState> state_;
  std::vector<TaskScanner> scanners_;
};

// What one poll does with each kind of answer.
TEST_F(TaskPollTest, AnswerRules) {
  load_catalog();
  enum class Then { removed, rescheduled };
  struct Case {
    const char* name;
    std::uint64_t provider;
    Reply reply;
    Then then;
    const char* unify = "0";  // charged to the totals
    const char* self = "0";
    const char* path = "/v1/jobs/1";  // after the poll
    std::uint64_t interval = 3;
    const char* method = "get";
  } cases[] = {
      {"partner fee", kPartner, Reply::text(200, "{}", {{"x-movra-usage-fee", "0.75"}}),
       Then::removed, "0.75"},
      {"partner fee not a number", kPartner, Reply::text(200, "", {{"x-movra-usage-fee", "abc"}}),
       Then::removed},
      {"partner fee with exponent", kPartner, Reply::text(200, "", {{"x-movra-usage-fee", "1e2"}}),
       Then::removed},
      {"partner fee wins over a task path", kPartner,
       Reply::text(200, "", {{"x-movra-task-path", "/v1/jobs/9"}, {"x-movra-usage-fee", "2"}}),
       Then::removed, "2"},
      {"partner task moves on", kPartner,
       Reply::text(200, "",
                   {{"x-movra-task-path", "/v1/jobs/2"},
                    {"x-movra-task-interval", "0"},
                    {"x-movra-task-method", "POST"},
                    {"x-movra-task-expires", "1"}}),
       Then::rescheduled, "0", "0", "/v1/jobs/2", 1, "POST"},
      {"partner task interval with plus", kPartner,
       Reply::text(200, "", {{"x-movra-task-path", "/v1/jobs/3"}, {"x-movra-task-interval", "+7"}}),
       Then::rescheduled, "0", "0", "/v1/jobs/3", 7},
      {"partner task interval unreadable", kPartner,
       Reply::text(200, "", {{"x-movra-task-path", "/v1/jobs/4"}, {"x-movra-task-interval", "7s"}}),
       Then::rescheduled, "0", "0", "/v1/jobs/4", 3},
      {"partner neither header", kPartner, Reply::text(200, "{\"usage\":{\"prompt_tokens\":5}}"),
       Then::removed},
      {"404", kPartner, Reply::text(404, "gone"), Then::removed},
      {"400", kOwn, Reply::text(400, ""), Then::removed},
      {"429", kPartner, Reply::text(429, "slow down", {{"x-movra-usage-fee", "1"}}),
       Then::rescheduled},
      {"503", kOwn, Reply::text(503, ""), Then::rescheduled},
      {"500", kPartner, Reply::text(500, ""), Then::rescheduled},
      {"own usage", kOwn,
       Reply::text(200, R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})"), Then::removed,
       "0", "0.000060"},
      {"own job still queued", kOwn, Reply::text(200, R"({"id":"j1","status":"queued"})"),
       Then::rescheduled, "0", "0", "/v1/jobs/1/j1"},
      {"own answer without usage", kOwn, Reply::text(200, "not json"), Then::removed},
      {"own fee header ignored", kOwn, Reply::text(200, "{}", {{"x-movra-usage-fee", "5"}}),
       Then::removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_fees();
    upstream_.respond(c.reply);
    const std::size_t sent_before = upstream_.request_count();
    const BillingTask task = taken(make(c.provider, "/v1/jobs/1"));
    const std::int64_t start = now_seconds();
    run(queue().execute_task_poll(task, *state_));
    EXPECT_EQ(upstream_.request_count(), sent_before + 1);

    const AccountFee fee = fees();
    EXPECT_EQ(fee.unify_token.to_string(), c.unify);
    EXPECT_EQ(fee.self_token.to_string(), c.self);
    if (std::string_view(c.unify) != "0") {
      EXPECT_EQ(fee.keys.at(11).unify_token.to_string(), c.unify);
    }
    if (std::string_view(c.self) != "0") {
      EXPECT_EQ(fee.engines.at(31).to_string(), c.self);
    }

    const auto stored = record(task.id);
    if (c.then == Then::removed) {
      EXPECT_FALSE(stored.has_value());
      EXPECT_FALSE(queue().index().value.contains(task.id));
      EXPECT_TRUE(queue().heap().value.empty());
    } else {
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->at("poll_count"), 1);
      EXPECT_EQ(stored->at("path"), c.path);
      EXPECT_EQ(stored->at("method"), c.method);
      EXPECT_EQ(stored->at("interval_secs"), c.interval);
      EXPECT_EQ(stored->at("expires_at"), task.expires_at);  // a lifetime header never moves it
      const std::int64_t next = stored->at("next_run_at");
      EXPECT_GE(next, start + static_cast<std::int64_t>(c.interval));
      EXPECT_LE(next, now_seconds() + static_cast<std::int64_t>(c.interval));
      ASSERT_EQ(queue().heap().value.size(), 1u);
      EXPECT_EQ(queue().heap().value.peek()->path, c.path);
      EXPECT_EQ(queue().index().value.at(task.id), next);
      clear_heap();
    }
  }
}

// The request a poll sends: method by its text, the path under the base URL, the body, and the
// provider's authentication; the log shows no credential.
TEST_F(TaskPollTest, RequestSent) {
  load_catalog();
  fee_test::LogCapture log;
  upstream_.respond(Reply::text(200, "{}"));
  struct Case {
    std::uint64_t provider;
    const char* method;
    const char* sent;
  } cases[] = {{kOwn, "POST", "POST"},   {kOwn, "post", "POST"}, {kPartner, "Post", "POST"},
               {kPartner, "PUT", "GET"}, {kOwn, "get", "GET"},   {kOwn, "", "GET"}};
  for (const auto& c : cases) {
    BillingTask task = make(c.provider, "/jobs/7?x=1", c.method);
    task.body = R"({"q":1})";
    run(queue().execute_task_poll(taken(task), *state_));
    const auto request = upstream_.requests().back();
    EXPECT_EQ(request.method, c.sent) << c.method;
    EXPECT_EQ(request.target, c.provider == kOwn ? "/v1/jobs/7?x=1" : "/jobs/7?x=1");
    EXPECT_EQ(request.body, R"({"q":1})");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kSecret));
    if (c.provider == kPartner) {
      EXPECT_EQ(request.header("X-Movra-Ai-Key-Id"), "11");
      EXPECT_EQ(request.header("X-Movra-Engine-Id"), "31");
    }
  }
  // An empty path polls the base URL itself.
  run(queue().execute_task_poll(taken(make(kPartner, "")), *state_));
  EXPECT_EQ(upstream_.requests().back().target, "/");
  EXPECT_EQ(log.text().find(kSecret), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(kKey), std::string::npos);
}

TEST(PollTarget, PathAndOriginRules) {
  const std::string base = "https://api.example.com:8443/v1";
  struct Case {
    const char* path;
    bool accepted;
  } cases[] = {
      {"", true},
      {"/jobs/1", true},
      {"/jobs/1?wait=true#x", true},
      {"/a/../../b", true},  // dot segments stay on the same host
      {"//evil.example/x", false},
      {"@evil.example/x", false},
      {"/x@evil.example", true},  // after the single leading "/" it is part of the path
      {"/v1/rule/p@t2", true},
      {"/a\\b", false},
      {"/a\r\nX-Injected: 1", false},
      {"/a\tb", false},
      {"/a\x7f", false},
      {"x", false},
      {":1/x", false},
      {".evil.example/x", false},
  };
  for (const auto& c : cases) {
    const std::string url = base + c.path;
    EXPECT_EQ(!poll_target_fault(base, c.path, url).has_value(), c.accepted) << c.path;
  }
  // The URL must keep the base's scheme, host and port; letter case does not matter.
  EXPECT_FALSE(
      poll_target_fault("HTTPS://API.example.com", "/x", "https://api.EXAMPLE.com/x").has_value());
  EXPECT_TRUE(poll_target_fault("https://a.example", "/x", "https://b.example/x").has_value());
  EXPECT_TRUE(poll_target_fault("https://a.example", "/x", "http://a.example/x").has_value());
  EXPECT_TRUE(poll_target_fault("https://a.example", "/x", "https://a.example:444/x").has_value());
  EXPECT_TRUE(poll_target_fault("", "/x", "/x").has_value());
}

// A task path that would take the poll elsewhere removes the task; nothing is sent.
TEST_F(TaskPollTest, PathOffTheProviderIsRefused) {
  load_catalog();
  movra_test::ScriptedServer elsewhere;
  upstream_.respond(Reply::text(200, "", {{"x-movra-usage-fee", "1"}}));
  elsewhere.respond(Reply::text(200, "", {{"x-movra-usage-fee", "1"}}));
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  for (const std::string& path :
       std::vector<std::string>{"@" + other + "/x", ":" + std::to_string(elsewhere.port()) + "/x",
                                "//" + other + "/x", "/a\\b", "/a\r\nHost: " + other, "x"}) {
    SCOPED_TRACE(path);
    fee_test::LogCapture log;
    const BillingTask task = taken(make(kPartner, path));
    run(queue().execute_task_poll(task, *state_));
    EXPECT_FALSE(record(task.id).has_value());
    EXPECT_NE(log.text().find(
                  "warning movra_hub_core::server::routes::gate::task_queue [TaskQueue] Task " +
                  task.id + ": poll path"),
              std::string::npos)
        << log.text();
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(fees().unify_token.to_string(), "0");
}

// Without a catalog yet the task waits; once a catalog is loaded an unknown provider ends it.
TEST_F(TaskPollTest, UnknownProviderBeforeAndAfterTheFirstCatalog) {
  fee_test::LogCapture log;
  const BillingTask early = taken(make(kPartner, "/jobs/1"));
  run(queue().execute_task_poll(early, *state_));
  const auto kept = record(early.id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->at("poll_count"), 1);
  EXPECT_EQ(queue().heap().value.size(), 1u);
  clear_heap();

  load_catalog();
  const BillingTask orphan = taken(make(99, "/jobs/1"));
  run(queue().execute_task_poll(orphan, *state_));
  EXPECT_FALSE(record(orphan.id).has_value());
  EXPECT_NE(
      log.text().find("error movra_hub_core::server::routes::gate::task_queue [TaskQueue] Task " +
                      orphan.id + ": provider 99 not found in platform"),
      std::string::npos)
      << log.text();
  EXPECT_EQ(upstream_.request_count(), 0u);
}

// A catalog that holds no provider (one malformed provider empties the list, an array is no
// catalog) cannot say a task's provider is gone: the task waits for a good catalog and is
// charged then.
TEST_F(TaskPollTest, ACatalogWithoutProvidersRemovesNoTask) {
  upstream_.respond(Reply::text(200, "{}", {{"x-movra-usage-fee", "0.25"}}));
  nlohmann::json broken = service_test::catalog_at(upstream_.url(""));
  broken["providers"][0]["id"] = "not a number";
  for (const nlohmann::json& catalog : {broken, nlohmann::json::array({broken})}) {
    SCOPED_TRACE(catalog.dump().substr(0, 40));
    fee_test::LogCapture log;
    service_test::install_catalog(*state_, catalog);
    const std::size_t polls = upstream_.request_count();
    const BillingTask task = taken(make(kPartner, "/jobs/1"));
    run(queue().execute_task_poll(task, *state_));
    ASSERT_TRUE(record(task.id).has_value()) << log.text();
    EXPECT_EQ(upstream_.request_count(), polls);
    EXPECT_NE(log.text().find("warning movra_hub_core::entity::platform::data Catalog "),
              std::string::npos)
        << log.text();
    clear_heap();

    load_catalog();
    run(queue().execute_task_poll(task, *state_));
    EXPECT_FALSE(record(task.id).has_value()) << "charged and done";
    EXPECT_EQ(fees().unify_token.to_string(), "0.25");
    clear_fees();
  }
}

TEST_F(TaskPollTest, ExpiredTaskIsDroppedWithoutARequest) {
  load_catalog();
  upstream_.respond(Reply::text(200, "", {{"x-movra-usage-fee", "1"}}));
  fee_test::LogCapture log;
  BillingTask task = make(kPartner, "/jobs/1");
  task.expires_at = now_seconds();
  run(queue().execute_task_poll(taken(task), *state_));
  EXPECT_FALSE(record(task.id).has_value());
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_NE(log.text().find("[TaskQueue] Task " + task.id + " reached expiration limit — dropping"),
            std::string::npos);
}

// A hung upstream holds a poll only until its bound: the permit comes back, the task is
// rescheduled and polled again.
TEST_F(TaskPollTest, HungPollIsBoundedAndRescheduled) {
  const BillingTask task = restart_with_due(1, 50, 1).at(0);
  upstream_.respond(Reply::hang());
  fee_test::LogCapture log;
  start_scanner(300ms);
  ASSERT_TRUE(upstream_.wait_for_requests(2, 10s));
  const auto stored = record(task.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_GE(stored->at("poll_count"), 1);
  EXPECT_NE(log.text().find("[TaskQueue] Task " + task.id + " poll network error: "),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find(kSecret), std::string::npos);
  stop_scanners();
  EXPECT_EQ(queue().semaphore().available(), 1u);
}

// Recovery keeps what is stored, readable and not expired, and schedules it; the rest goes.
TEST_F(TaskPollTest, RecoveryRebuildsTheSchedule) {
  const std::int64_t now = now_seconds();
  BillingTask later = make(kPartner, "/later");
  later.next_run_at = now + 3600;
  BillingTask overdue = make(kPartner, "/overdue");
  overdue.next_run_at = now - 100;
  BillingTask expired = make(kPartner, "/expired");
  expired.expires_at = now - 1;
  auto put = [&](const std::string& key, const json& value) {
    ASSERT_TRUE(run(kv_->set("fee_tasks", key, value)).has_value());
  };
  put("task:" + later.id, queue().to_stored(later).value());
  put("task:" + overdue.id, queue().to_stored(overdue).value());
  put("task:" + expired.id, queue().to_stored(expired).value());
  put("task:unreadable", json{{"id", "unreadable"}});
  put("active_index",
      json{{later.id, 1}, {overdue.id, 2}, {expired.id, 3}, {"missing", 4}, {"unreadable", -5}});

  make_state(1000, 0);  // the checks below come before the first scan
  load_catalog();
  upstream_.respond(Reply::text(200, "", {{"x-movra-usage-fee", "0.5"}}));
  fee_test::LogCapture log;
  start_scanner();
  const std::string text = log.text();
  EXPECT_NE(
      text.find(
          "info movra_hub_core::server::routes::gate::task_queue [TaskQueue] Recovery completed: 2 active "
          "tasks re-scheduled, 1 expired tasks purged"),
      std::string::npos)
      << text;
  const std::string expiry =
      "[TaskQueue] Task " + expired.id + " expired during downtime — discarding";
  EXPECT_NE(text.find("warning movra_hub_core::server::routes::gate::task_queue " + expiry),
            std::string::npos);
  EXPECT_EQ(text.find(expiry), text.rfind(expiry));
  EXPECT_NE(text.find("[TaskQueue] Scanner loop started (interval: 1s)"), std::string::npos);

  EXPECT_FALSE(record(expired.id).has_value());
  EXPECT_FALSE(record("unreadable").has_value());
  ASSERT_TRUE(record(overdue.id).has_value());
  EXPECT_EQ(record(overdue.id)->at("next_run_at"), now - 100);  // the record keeps its time
  const json index = stored("active_index").value_or(nullptr);
  ASSERT_TRUE(index.is_object());
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.value(later.id, 0), later.next_run_at);
  EXPECT_GE(index.value(overdue.id, 0), now);  // raised to the time of the recovery
  EXPECT_LE(index.value(overdue.id, 0), now_seconds());

  // The overdue task is due at the first scan; the other waits for its time.
  ASSERT_TRUE(upstream_.wait_for_requests(1, 10s));
  EXPECT_EQ(upstream_.requests()[0].target, "/overdue");
  ASSERT_TRUE(upstream_.wait_until([&] { return !record(overdue.id).has_value(); }, 10s));
  EXPECT_EQ(fees().unify_token.to_string(), "0.5");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(upstream_.request_count(), 1u);
  EXPECT_TRUE(record(later.id).has_value());
}

TEST_F(TaskPollTest, UnusableIndexSkipsRecovery) {
  for (const json& index :
       {json("x"), json{{"a", "1"}}, json{{"a", 1.5}}, json{{"a", 9223372036854775808u}}}) {
    SCOPED_TRACE(index.dump());
    ASSERT_TRUE(run(kv_->set("fee_tasks", "active_index", index)).has_value());
    fee_test::LogCapture log;
    start_scanner();
    EXPECT_NE(
        log.text().find("Recovery completed: 0 active tasks re-scheduled, 0 expired tasks purged"),
        std::string::npos);
    EXPECT_EQ(stored("active_index"), index);
    stop_scanners();
  }
}

// At most 50 polls start per scan: 120 due tasks take three scans.
TEST_F(TaskPollTest, ScanTakesAtMostFifty) {
  restart_with_due(120, 1500, 0);
  upstream_.respond(Reply::text(200, "", {{"x-movra-usage-fee", "0.01"}}));
  start_scanner();
  for (std::size_t expected : {50u, 100u, 120u}) {
    ASSERT_TRUE(upstream_.wait_for_requests(expected, 10s));
    std::this_thread::sleep_for(250ms);  // well inside the 1.5 s between scans
    EXPECT_EQ(upstream_.request_count(), expected);
  }
  ASSERT_TRUE(upstream_.wait_until([&] { return fees().unify_token.to_string() == "1.20"; }, 10s))
      << fees().unify_token.to_string();
}

// With one permit, due tasks that find it taken go back onto the heap unchanged and are polled
// later, one at a time, each charged once.
TEST_F(TaskPollTest, NoPermitPutsTheTaskBack) {
  restart_with_due(3, 50, 1);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  upstream_.set_handler([&](const movra_test::RecordedRequest&) {
    {
      std::lock_guard lock(mu);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    Reply r = Reply::text(200, "", {{"x-movra-usage-fee", "1"}});
    r.delay = 200ms;
    return r;
  });
  start_scanner();
  ASSERT_TRUE(upstream_.wait_until([&] { return fees().unify_token.to_string() == "3"; }, 10s));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 3u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], 190ms);
}

// A partner job that moves to a new path with interval 0 is polled there about a second later.
TEST_F(TaskPollTest, PartnerJobFollowedToItsNewPath) {
  const BillingTask t = restart_with_due(1, 50, 0).at(0);
  upstream_.set_handler([](const movra_test::RecordedRequest& r) {
    if (r.target == "/jobs/0") {
      return Reply::text(200, "",
                         {{"x-movra-task-path", "/jobs/2"}, {"x-movra-task-interval", "0"}});
    }
    return Reply::text(200, "", {{"x-movra-usage-fee", "0.5"}});
  });
  const auto start = std::chrono::steady_clock::now();
  start_scanner();
  ASSERT_TRUE(upstream_.wait_until([&] { return fees().unify_token.to_string() == "0.5"; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/jobs/0");
  EXPECT_EQ(requests[1].target, "/jobs/2");
  // The fee is recorded a moment before the task leaves the store.
  EXPECT_TRUE(upstream_.wait_until([&] { return !record(t.id).has_value(); }, 5s));
}

// Busy answers are retried every interval until one reports the fee, which is charged once.
TEST_F(TaskPollTest, BusyThenChargedOnce) {
  const BillingTask task = restart_with_due(1, 50, 0).at(0);
  std::atomic<int> seen{0};
  upstream_.set_handler([&](const movra_test::RecordedRequest&) {
    switch (++seen) {
      case 1: return Reply::text(429, "slow down");
      case 2: return Reply::text(503, "");
      default: return Reply::text(200, "", {{"x-movra-usage-fee", "0.4"}});
    }
  });
  start_scanner();
  ASSERT_TRUE(upstream_.wait_until([&] { return !record(task.id).has_value(); }, 15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(upstream_.request_count(), 3u);
  EXPECT_EQ(fees().unify_token.to_string(), "0.4");
  EXPECT_EQ(fees().keys.at(11).unify_token.to_string(), "0.4");
}

// "@" after the single leading "/" is part of the path: the poll goes to the provider, charges.
TEST_F(TaskPollTest, AtSignInThePathIsPolledAtTheProvider) {
  load_catalog();
  movra_test::ScriptedServer elsewhere;
  upstream_.respond(Reply::text(200, "", {{"x-movra-usage-fee", "0.3"}}));
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  for (const std::string& path : {std::string("/v1/rule/p@t2"), "/x@" + other}) {
    const BillingTask task = taken(make(kPartner, path));
    run(queue().execute_task_poll(task, *state_));
    EXPECT_FALSE(record(task.id).has_value());
    EXPECT_EQ(upstream_.requests().back().target, path);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(fees().unify_token.to_string(), "0.6");
}

// A lost, cut or foreign key file keeps every stored task: none is deleted, none polled with
// credentials it cannot open, the key file is left as it is, and the tasks are polled and
// charged once the right key file is back.
TEST_F(TaskPollTest, KeyFileLostOrDamagedKeepsTheTasks) {
  enum class Damage { deleted, truncated, replaced };
  for (const Damage damage : {Damage::deleted, Damage::truncated, Damage::replaced}) {
    SCOPED_TRACE(static_cast<int>(damage));
    stop_scanners();
    make_state(50, 0);
    clear_fees();
    const std::vector<BillingTask> tasks = restart_with_due(10, 50, 0);
    const std::string key = movra_test::read_file(key_file());
    ASSERT_EQ(key.size(), 32u);
    state_.reset();
    kv_.reset();
    std::string left;  // what the key file holds after the damage ("" when gone)
    switch (damage) {
      case Damage::deleted: fs::remove(key_file()); break;
      case Damage::truncated: fs::resize_file(key_file(), 16); break;
      case Damage::replaced: {
        std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
        break;
      }
    }
    if (fs::exists(key_file())) left = movra_test::read_file(key_file());

    fee_test::LogCapture log;
    make_state(50, 0);
    load_catalog();
    upstream_.respond(Reply::text(200, "", {{"x-movra-usage-fee", "0.1"}}));
    const std::size_t polled_before = upstream_.request_count();
    start_scanner();
    EXPECT_NE(log.text().find("Recovery completed: 0 active tasks re-scheduled, 0 expired tasks "
                              "purged, 10 kept: credentials cannot be opened with the key file " +
                              key_file().string()),
              std::string::npos)
        << log.text();
    // A key file that is gone, cut or foreign (it opens none of the records) is an error at the
    // start.
    EXPECT_NE(log.text().find("error movra_hub_core::server::routes::gate::task_queue "
                              "Billing-task key file " +
                              key_file().string() + " cannot be used"),
              std::string::npos)
        << log.text();
    for (const BillingTask& t : tasks) EXPECT_TRUE(record(t.id).has_value()) << t.id;
    EXPECT_EQ(fs::exists(key_file()), !left.empty());
    if (!left.empty()) {
      EXPECT_EQ(movra_test::read_file(key_file()), left);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(upstream_.request_count(), polled_before);

    // The right key back: all ten polled and charged once.
    stop_scanners();
    std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << key;
    fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
    fee_test::LogCapture again;
    make_state(50, 0);
    load_catalog();
    start_scanner();
    EXPECT_NE(again.text().find("Recovery completed: 10 active tasks re-scheduled"),
              std::string::npos)
        << again.text();
    ASSERT_TRUE(upstream_.wait_until([&] { return fees().unify_token.to_string() == "1.0"; }, 15s))
        << fees().unify_token.to_string();
    for (const BillingTask& t : tasks) {
      ASSERT_TRUE(upstream_.wait_until([&] { return !record(t.id).has_value(); }, 5s));
    }
  }
}

// A crash between a record's write and the index's (as a store cut right after the record write
// leaves it): recovery finds the record all the same, polls and charges it.
// While the key file is lost, tasks stored meanwhile go under a key file of their own, made once
// beside it and used by every later start; when the lost one is back, every task is polled.
TEST_F(TaskPollTest, TasksStoredWhileTheKeyFileIsLostSurviveRestarts) {
  stop_scanners();
  make_state(60'000, 0);
  const std::vector<BillingTask> first = restart_with_due(3, 60'000, 0);
  const std::string key = movra_test::read_file(key_file());
  std::vector<BillingTask> later;
  fs::remove(key_file());
  fs::path made;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    state_.reset();
    kv_.reset();
    fee_test::LogCapture log;
    make_state(60'000, 0);
    const auto numbered = TaskSecrets::numbered_key_files(key_file());
    ASSERT_EQ(numbered.size(), 1u) << "made once, then used again";
    made = numbered[0];
    EXPECT_EQ(made.string(), key_file().string() + ".1");
    EXPECT_NE(log.text().find("Billing-task key file " + key_file().string() +
                              " cannot be used (it is missing): 3 stored task(s) protected under "
                              "it are kept unpolled until it is restored, and it is not replaced; "
                              "tasks stored from now on are protected under " +
                              made.string()),
              std::string::npos)
        << log.text();
    for (int i = 0; i < 3; ++i) {
      BillingTask t = make(kPartner, "/later/" + std::to_string(start) + "-" + std::to_string(i));
      t.next_run_at = now_seconds();
      t.interval_secs = 1;
      ASSERT_TRUE(run(queue().enqueue(t)).has_value());
      later.push_back(t);
    }
  }
  // The lost key file back: all nine polled and charged once.
  state_.reset();
  kv_.reset();
  std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << key;
  fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
  fee_test::LogCapture log;
  make_state(50, 0);
  load_catalog();
  upstream_.respond(Reply::text(200, "", {{"x-movra-usage-fee", "0.1"}}));
  start_scanner();
  EXPECT_NE(log.text().find("Recovery completed: 9 active tasks re-scheduled"), std::string::npos)
      << log.text();
  ASSERT_TRUE(upstream_.wait_until([&] { return fees().unify_token.to_string() == "0.9"; }, 15s))
      << fees().unify_token.to_string();
  EXPECT_TRUE(fs::exists(made)) << "kept: it is the only key of what it protected";
}

TEST_F(TaskPollTest, RecordMissingFromTheIndexIsRecovered) {
  BillingTask indexed = make(kPartner, "/jobs/indexed");
  indexed.next_run_at = now_seconds();
  ASSERT_TRUE(run(queue().enqueue(indexed)).has_value());
  BillingTask torn = make(kPartner, "/jobs/torn");
  torn.next_run_at = now_seconds();
  ASSERT_TRUE(run(kv_->set("fee_tasks", "task:" + torn.id, queue().to_stored(torn).value())));
  EXPECT_FALSE(stored("active_index")->contains(torn.id));

  make_state(50, 0);
  load_catalog();
  upstream_.respond(Reply::text(200, "", {{"x-movra-usage-fee", "0.5"}}));
  fee_test::LogCapture log;
  start_scanner();
  EXPECT_NE(log.text().find("Recovery completed: 2 active tasks re-scheduled, 0 expired tasks "
                            "purged, 1 found outside the index"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(stored("active_index")->contains(torn.id));
  ASSERT_TRUE(upstream_.wait_until([&] { return fees().unify_token.to_string() == "1.0"; }, 10s))
      << fees().unify_token.to_string();
  EXPECT_FALSE(record(torn.id).has_value());
}

// A record and its index entry are written together, and removed together.
TEST_F(TaskPollTest, RecordAndIndexChangeInOneWrite) {
  BillingTask task = make(kPartner, "/jobs/1");
  ASSERT_TRUE(run(queue().enqueue(task)).has_value());
  // Both reach the store as one write-ahead-log record: one batch holding two keys.
  std::size_t batches = 0;
  for (const auto& entry : fs::directory_iterator(store_path())) {
    if (entry.path().extension() == ".log") {
      const std::string bytes = movra_test::read_file(entry.path());
      batches += bytes.find("task:" + task.id) != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_EQ(batches, 1u);
  clear_heap();
  run(queue().remove_task(task.id));
  EXPECT_FALSE(record(task.id).has_value());
  EXPECT_FALSE(stored("active_index")->contains(task.id));
}

// Where each record of a write-ahead log ends: records of 7-byte headers (checksum, length,
// type) packed in blocks of 32 KiB whose last 6 bytes or fewer are padding.
std::vector<std::size_t> wal_record_ends(const std::string& log) {
  constexpr std::size_t kBlock = 32 * 1024, kHeader = 7;
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (at + kHeader <= log.size()) {
    if (kBlock - at % kBlock < kHeader) {
      at += kBlock - at % kBlock;
      continue;
    }
    const auto length = static_cast<std::size_t>(static_cast<unsigned char>(log[at + 4])) |
                        static_cast<std::size_t>(static_cast<unsigned char>(log[at + 5])) << 8;
    if (length == 0) break;
    at += kHeader + length;
    ends.push_back(at);
  }
  return ends;
}

// A write-ahead log damaged or cut short (flipped bytes, cut inside a record, cut between two
// records, which the log alone cannot tell from its end): the open keeps what is intact, and one
// warning names the store and how many of the tasks it last recorded have no record left.
TEST_F(TaskPollTest, DamagedOrCutWriteAheadLogIsReported) {
  enum class Damage { flipped, cut_inside, cut_between };
  const struct {
    Damage damage;
    std::string_view why;
  } cases[] = {
      {Damage::flipped, "its write-ahead log was damaged"},
      {Damage::cut_inside, "its write-ahead log was damaged"},
      {Damage::cut_between, "its write-ahead log ends before the last tasks it recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    stop_scanners();
    state_.reset();
    kv_.reset();
    fs::remove_all(store_path());
    make_state(60'000, 0);
    std::vector<BillingTask> tasks;
    for (int i = 0; i < 10; ++i) {
      BillingTask t = make(kPartner, "/jobs/" + std::to_string(i));
      t.body = std::string(300, 'b');
      ASSERT_TRUE(run(queue().enqueue(t)).has_value());
      tasks.push_back(t);
    }
    state_.reset();
    kv_.reset();
    fs::path wal;
    for (const auto& entry : fs::directory_iterator(store_path())) {
      if (entry.path().extension() == ".log") wal = entry.path();
    }
    ASSERT_FALSE(wal.empty());
    const auto size = static_cast<std::streamoff>(fs::file_size(wal));
    const std::vector<std::size_t> ends = wal_record_ends(movra_test::read_file(wal));
    ASSERT_GE(ends.size(), 10u);
    ASSERT_EQ(ends.back(), static_cast<std::size_t>(size));
    if (c.damage == Damage::flipped) {
      std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
      for (const std::streamoff at : {size / 4, size / 2, size * 3 / 4}) {
        f.seekg(at);
        const char ch = static_cast<char>(f.get());
        f.seekp(at);
        f.put(static_cast<char>(ch ^ 0x5a));
      }
    } else {
      const std::size_t boundary = ends[ends.size() / 2];
      fs::resize_file(wal, c.damage == Damage::cut_between ? boundary : boundary - 40);
    }
    fee_test::LogCapture log;
    make_state(60'000, 0);
    start_scanner();
    std::size_t recovered = 0;
    for (const BillingTask& t : tasks) recovered += record(t.id).has_value() ? 1 : 0;
    std::cout << c.why << ": " << recovered << " of 10 tasks recovered\n";
    EXPECT_LT(recovered, 10u);
    const std::string warning =
        "warning movra_hub_core::server::routes::gate::task_queue "
        "[TaskQueue] Store " +
        store_path().string() + ": ";
    const auto at = log.text().find(warning);
    ASSERT_NE(at, std::string::npos) << log.text();
    const std::string line = log.text().substr(at, log.text().find('\n', at) - at);
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_NE(line.find(": " + std::to_string(10 - recovered) + " billing task(s)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("(" + std::to_string(recovered) + " of the 10 last recorded found)"),
              std::string::npos)
        << line;
    EXPECT_EQ(log.text().find(warning, at + 1), std::string::npos);  // one warning
    // The next start finds what this one recorded: no warning again.
    stop_scanners();
    fee_test::LogCapture again;
    make_state(60'000, 0);
    start_scanner();
    EXPECT_EQ(again.text().find(warning), std::string::npos) << again.text();
  }
}

// A full disk (a 3 MB tmpfs): tasks the store refuses are still scheduled in memory; a charged
// task whose removal is refused is not polled again and its removal is retried; once space is
// free the store takes new tasks again, and a restart does not charge the charged task twice.
TEST_F(TaskPollTest, FullDiskThenFreed) {
  const fs::path mount_point = dir_.path() / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=3m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  stop_scanners();
  store_root_ = mount_point;
  make_state(60'000, 0);
  load_catalog();
  upstream_.respond(Reply::text(200, "", {{"x-movra-usage-fee", "0.25"}}));
  const BillingTask charged = make(kPartner, "/jobs/charged");
  ASSERT_TRUE(run(queue().enqueue(charged)).has_value());
  clear_heap();

  // Fill the disk.
  const fs::path filler = mount_point / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(64 * 1024, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {}
  }
  {
    std::ofstream out(mount_point / "filler-small", std::ios::binary);
    while (out.put('f') && out.flush()) {}
  }

  fee_test::LogCapture log;
  std::string errors;
  std::size_t refused = 0, scheduled = 0;
  std::vector<std::chrono::steady_clock::duration> refused_took;
  // Writes go on into the log file's preallocated room until that is used up too.
  for (int i = 0; i < 400 && refused < 12; ++i) {
    BillingTask t = make(kPartner, "/jobs/full-" + std::to_string(i));
    t.body = std::string(20'000, 'b');
    const auto began = std::chrono::steady_clock::now();
    const Result<void> done = run(queue().enqueue(t));
    const auto took = std::chrono::steady_clock::now() - began;
    if (!done) errors += done.error() + "\n";
    ++scheduled;
    // While the store cannot even be read (closed until it reopens), nothing is stored.
    const auto got = run(kv_->get("fee_tasks", "task:" + t.id));
    const bool stored = got && *got;
    refused += stored ? 0 : 1;
    if (!stored) refused_took.push_back(took);
  }
  // A closed store is opened again at most once a second; in between, an operation fails at
  // once instead of waiting for a whole open.
  std::ranges::sort(refused_took);
  ASSERT_FALSE(refused_took.empty());
  EXPECT_LT(refused_took[refused_took.size() / 2], 50ms) << "the median refused enqueue";
  EXPECT_GE(refused, 1u) << log.text();
  EXPECT_EQ(queue().heap().value.size(), scheduled);  // every one scheduled in memory
  EXPECT_NE(errors.find("Failed to save task"), std::string::npos);
  EXPECT_NE(errors.find("scheduled in memory only"), std::string::npos);

  // Done while the disk is full: it cannot leave the store, so it is not charged now (a start
  // after a stop would charge it again) but polled again.
  const std::size_t heap_before = queue().heap().value.size();
  run(queue().execute_task_poll(charged, *state_));
  EXPECT_TRUE(fees().unify_token.is_zero());
  EXPECT_EQ(queue().pending_removals(), 0u);
  EXPECT_EQ(queue().heap().value.size(), heap_before + 1) << "scheduled again";
  EXPECT_NE(log.text().find("Failed to remove task " + charged.id), std::string::npos);

  // Space freed: once RocksDB has resumed (its own recovery from a full disk looks for free
  // space every few seconds) the next poll removes it and charges it, once; new tasks are
  // stored again.
  fs::remove(filler);
  fs::remove(mount_point / "filler-small");
  const auto freed = std::chrono::steady_clock::now();
  ASSERT_TRUE(upstream_.wait_until(
      [&] {
        run(queue().execute_task_poll(charged, *state_));
        return !fees().unify_token.is_zero();
      },
      30s))
      << log.text();
  EXPECT_EQ(fees().unify_token.to_string(), "0.25");
  std::cout << "store writable again " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - freed)
                                      .count()) +
                   " ms after space was freed\n";
  std::vector<BillingTask> after;
  for (int i = 0; i < 6; ++i) {
    BillingTask t = make(kPartner, "/jobs/after-" + std::to_string(i));
    t.next_run_at = now_seconds() + 3600;
    ASSERT_TRUE(run(queue().enqueue(t)).has_value());
    after.push_back(t);
  }
  std::size_t stored_after = 0;
  for (const BillingTask& t : after) stored_after += record(t.id).has_value() ? 1 : 0;
  EXPECT_EQ(stored_after, 6u) << log.text();
  EXPECT_FALSE(record(charged.id).has_value());

  // A restart recovers the stored tasks, never the charged one.
  fee_test::LogCapture restart;
  const std::size_t polled_before = upstream_.request_count();
  make_state(50, 0);
  load_catalog();
  start_scanner();
  EXPECT_NE(restart.text().find("Recovery completed: " + std::to_string(6 + scheduled - refused) +
                                " active tasks re-scheduled"),
            std::string::npos)
      << restart.text();
  ASSERT_TRUE(upstream_.wait_for_requests(polled_before + scheduled - refused, 10s));
  std::this_thread::sleep_for(300ms);
  const auto requests = upstream_.requests();
  for (std::size_t i = polled_before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].target, "/jobs/charged");
  }
  stop_scanners();
  state_.reset();
  kv_.reset();
}

}  // namespace
