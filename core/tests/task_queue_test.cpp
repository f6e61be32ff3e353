/*
 * Exercises the gate's billing tasks from creation to storage: how a fee task's optional settings
 * become a full task, how the in-memory heap orders tasks, and how the queue keeps records, an
 * index and that heap in step. A task that is enqueued or updated is written to the store as a
 * record with its credentials protected, listed in the stored index, and scheduled in the heap;
 * removal deletes the record and the index entry but leaves the heap alone. The fixture opens a
 * store in a temporary folder and shares it with the queue, so both must let go of it before a
 * test reads the files on disk. Other tests cover a store that refuses writes, the strict reading
 * of records, and the key file that opens the credentials.
 */
#include "movra_hub_core/server/routes/gate/task_queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <kel_utils/io_pool.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "fee_test_support.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_test/run.hpp"
#include "movra_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using movra_hub_core::Result;
using movra_hub_core::server::routes::gate::BillingTask;
using movra_hub_core::server::routes::gate::ScheduledTask;
using movra_hub_core::server::routes::gate::TaskQueue;
using movra_hub_core::server::routes::gate::TaskSecrets;
using movra_hub_core::server::routes::gate::output::FeeTask;
using movra_hub_core::server::routes::gate::task_queue::TaskHeap;
using nlohmann::json;

using movra_test::TempDir;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every byte of every file under `folder`, concatenated.
std::string folder_bytes(const fs::path& folder) {
  std::string all;
  // The order in which the files come is unspecified, so callers may only search the result, not
  // compare it as a whole.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) all += read_bytes(entry.path());
  }
  return all;
}

// An argument passed as nullopt leaves that setting absent, which is how a test asks
// BillingTask::create for its default.
FeeTask job(std::optional<std::string> path, std::optional<std::string> method,
            std::optional<std::uint64_t> interval, std::optional<std::uint64_t> expires,
            std::optional<std::string> body) {
  FeeTask t;
  t.path = std::move(path);
  t.method = std::move(method);
  t.interval = interval;
  t.expires = expires;
  t.body = std::move(body);
  return t;
}

// create() fills in a random id and a time taken from the clock; both are overwritten so that
// ordering and stored text can be predicted. The numbers 1 to 4 become ai_key_id, engine_id,
// provider_id and model_id, and api_key and extra stay absent.
BillingTask task_with(std::string id, std::int64_t next_run_at) {
  BillingTask t =
      BillingTask::create(1, 2, 3, 4, "", 0, "", "s", std::nullopt, std::nullopt, FeeTask{});
  t.id = std::move(id);
  t.next_run_at = next_run_at;
  return t;
}

TEST(BillingTask, CreateFromFeeTask) {
  // One fee task and what create() must make of it. An absent interval becomes 3 seconds and 0 is
  // raised to 1, while an absent expiry becomes 1800 seconds and 0 is kept, so that task expires
  // at the moment it is created. The method is taken as written: "POST" is not turned to lower
  // case.
  struct Case {
    FeeTask task;
    std::uint64_t interval;
    std::int64_t expires_after;
    const char* method;
    const char* path;
    std::optional<std::string> body;
  } cases[] = {
      {FeeTask{}, 3, 1800, "get", "", std::nullopt},
      {job({}, {}, 0, {}, {}), 1, 1800, "get", "", std::nullopt},
      {job({}, {}, 10, 0, {}), 10, 0, "get", "", std::nullopt},
      {job("/v1/jobs/7", "POST", {}, 60, "{}"), 3, 60, "POST", "/v1/jobs/7", "{}"},
  };
  for (const auto& c : cases) {
    const BillingTask t = BillingTask::create(11, 31, 3, 300001001, "chat", 2, "m-a", "secret",
                                              "key", json{{"region", "eu"}}, c.task);
    EXPECT_EQ(t.interval_secs, c.interval);
    // Both times are checked against the task's own created_at, so the result does not depend on
    // when the test runs.
    EXPECT_EQ(t.next_run_at, t.created_at + static_cast<std::int64_t>(c.interval));
    EXPECT_EQ(t.expires_at, t.created_at + c.expires_after);
    EXPECT_EQ(t.method, c.method);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.body, c.body);
    EXPECT_EQ(t.poll_count, 0u);
    EXPECT_EQ(t.ai_key_id, 11u);
    EXPECT_EQ(t.engine_id, 31u);
    EXPECT_EQ(t.provider_id, 3u);
    EXPECT_EQ(t.model_id, 300001001u);
    EXPECT_EQ(t.category, "chat");
    EXPECT_EQ(t.is_unified_billing, 2);
    EXPECT_EQ(t.model_code, "m-a");
    EXPECT_EQ(t.decrypted_secret, "secret");
    EXPECT_EQ(t.api_key, "key");
    EXPECT_EQ(t.extra, (json{{"region", "eu"}}));
  }
  // The clock is read just before the task is created; the two seconds allowed below cover a tick
  // between the two readings.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const BillingTask b = BillingTask::create(0, 0, 0, 0, "", 0, "", "", {}, {}, {});
  EXPECT_LE(std::abs(b.created_at - now), 2);
  // The id must be a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      b.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << b.id;
  // The same arguments give a different id each time, so two identical requests do not share a
  // record.
  EXPECT_NE(BillingTask::create(0, 0, 0, 0, "", 0, "", "", {}, {}, {}).id, b.id);
  // Times far out are held at the largest one instead of wrapping into the past.
  const BillingTask far = BillingTask::create(0, 0, 0, 0, "", 0, "", "", {}, {},
                                              job({}, {}, UINT64_MAX, UINT64_MAX, {}));
  // Cast straight to a signed number, UINT64_MAX would be -1 and the task would be due one second
  // before its creation.
  EXPECT_EQ(far.next_run_at, INT64_MAX);
  EXPECT_EQ(far.expires_at, INT64_MAX);
}

TEST(TaskHeap, EarliestFirstThenSmallestId) {
  TaskHeap heap;
  heap.push(task_with("c", 100));
  heap.push(task_with("b", 50));
  heap.push(task_with("a", 50));
  // "ab" comes after "a", its own prefix, and before "b".
  heap.push(task_with("ab", 50));
  // Ids compare as unsigned bytes, so 0x80 sorts after the letters; compared as signed chars it
  // would be negative and come out first.
  heap.push(task_with("\x80", 50));
  // A time before the epoch is an ordinary value and sorts ahead of the positive ones.
  heap.push(task_with("z", -5));
  // Popping until the heap is empty shows the whole order. The time is added to each id so that a
  // task that came out with another's time would be noticed.
  std::vector<std::string> order;
  while (auto t = heap.pop()) order.push_back(t->id + "@" + std::to_string(t->next_run_at));
  EXPECT_EQ(order, (std::vector<std::string>{"z@-5", "a@50", "ab@50", "b@50", "\x80@50", "c@100"}));
  EXPECT_FALSE(heap.pop().has_value());

  // The comparison runs backwards: the entry due sooner is the greater one, so a heap that keeps
  // its greatest entry on top gives out the earliest. Here time 1 beats time 2 even though id "b"
  // sorts after "a", because the id only breaks ties.
  const ScheduledTask early{task_with("b", 1)}, late{task_with("a", 2)}, same{task_with("b", 1)};
  EXPECT_GT(early, late);
  EXPECT_EQ(early, same);
  ScheduledTask other_fields = same;
  other_fields.task.poll_count = 9;
  EXPECT_EQ(early, other_fields);  // only time and id order entries
}

class TaskQueueTest : public ::testing::Test {
 protected:
  // Opens the store first, then the key file beside it, then builds the queue from both. A failed
  // ASSERT here ends the setup and the test body is not run, so tests may use kv_ and queue_
  // without checking them.
  void SetUp() override {
    auto opened = kel_kvdb::KvStore::open_local(store_path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    kv_ = std::make_shared<const kel_kvdb::KvStore>(std::move(*opened));
    auto secrets = TaskSecrets::open(TaskSecrets::key_file_for(store_path()));
    ASSERT_TRUE(secrets.has_value()) << secrets.error();
    // The 0 stands for no configured limit and gives the default number of permits.
    queue_.emplace(kv_, 0, *secrets);
  }

  // One level below the temporary folder, so that the key file, which lies next to the store, is
  // cleaned up with it.
  fs::path store_path() const { return dir_.path() / "kvdb"; }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Drives the coroutine on the pool's executor and hands back its result, so the tests can be
    // written as plain sequential code.
    return movra_test::run(pool_.executor(), std::move(task));
  }

  // Reads a record straight from the store, past the queue. Nullopt means the key is absent; a
  // read that fails also gives nullopt but marks the test as failed, so an expected absence cannot
  // pass because of a broken read.
  std::optional<json> stored(const std::string& key) {
    auto value = run(kv_->get("fee_tasks", key));
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }

  // Members are destroyed from last to first: the queue, then the store, then the pool, then the
  // folder. Keep this order, so that the folder outlives the store whose files are in it.
  TempDir dir_;
  kel_utils::IoPool pool_{2};
  std::shared_ptr<const kel_kvdb::KvStore> kv_;
  // Optional because it can be built only once the store and secrets are open, and because tests
  // reset it to give up its share of the store.
  std::optional<TaskQueue> queue_;
};

TEST_F(TaskQueueTest, PermitsDefaultAndClamp) {
  // The fixture's queue was built with 0, which means the default of 50.
  EXPECT_EQ(queue_->semaphore().available(), 50u);
  auto secrets = TaskSecrets::ephemeral().value();
  EXPECT_EQ(TaskQueue(kv_, 1, secrets).semaphore().available(), 1u);
  EXPECT_EQ(TaskQueue(kv_, 7, secrets).semaphore().available(), 7u);
  // The message is logged while the queue is being constructed, so the capture has to exist before
  // that.
  fee_test::LogCapture log;
  EXPECT_EQ(TaskQueue(kv_, UINT64_MAX, secrets).semaphore().available(), TaskQueue::kMaxPermits);
  EXPECT_NE(
      log.text().find("[TaskQueue] task_max_concurrency 18446744073709551615 is more than 100000"),
      std::string::npos)
      << log.text();
}

// The record holds every field in key order, absent ones null, the credentials protected.
TEST_F(TaskQueueTest, EnqueueWritesRecordsAndIndex) {
  BillingTask one = task_with("11111111-0000-4000-8000-000000000001", 1700000100);
  one.created_at = 1700000000;
  one.expires_at = 1700001800;
  one.interval_secs = 3;
  one.path = "/v1/jobs/1";
  one.method = "POST";
  one.body = "{\"id\":1}";
  one.category = "chat";
  one.is_unified_billing = 2;
  one.model_code = "m-a";
  one.decrypted_secret = "engine-secret";
  one.api_key = "engine-key";
  one.extra = json{{"region", "eu"}};
  BillingTask two = task_with("22222222-0000-4000-8000-000000000002", 1700000050);
  // This task covers the absent values: they must be written as null, not left out.
  two.api_key.reset();
  two.extra.reset();

  fee_test::LogCapture log;
  ASSERT_TRUE(run(queue_->enqueue(one)).has_value());
  ASSERT_TRUE(run(queue_->enqueue(two)).has_value());

  // The protected texts are taken from the record and spliced into the expected line below;
  // everything else in that line is spelled out literally.
  const json record = stored("task:" + one.id).value();
  const std::string secret = record.at("decrypted_secret").get<std::string>();
  const std::string key = record.at("api_key").get<std::string>();
  EXPECT_TRUE(secret.starts_with("mhs1:")) << secret;
  EXPECT_TRUE(key.starts_with("mhs1:")) << key;
  const std::string expected =
      R"({"ai_key_id":1,"api_key":")" + key +
      R"(","body":"{\"id\":1}","category":"chat","created_at":1700000000,)"
      R"("decrypted_secret":")" +
      secret +
      R"(","engine_id":2,"expires_at":1700001800,"extra":{"region":"eu"},)"
      R"("id":"11111111-0000-4000-8000-000000000001","interval_secs":3,"is_unified_billing":2,"method":"POST",)"
      R"("model_code":"m-a","model_id":4,"next_run_at":1700000100,"path":"/v1/jobs/1","poll_count":0,"provider_id":3})";
  EXPECT_EQ(record.dump(), expected);
  const json second = stored("task:" + two.id).value();
  EXPECT_TRUE(second.at("api_key").is_null());
  EXPECT_TRUE(second.at("extra").is_null());
  EXPECT_TRUE(second.at("body").is_null());
  // All 19 fields are there although three of them are null.
  EXPECT_EQ(second.size(), 19u);
  // The index maps each id to its next run time. It is ordered by id, not by time: the task due at
  // 1700000050 comes second.
  EXPECT_EQ(
      stored("active_index")->dump(),
      R"({"11111111-0000-4000-8000-000000000001":1700000100,"22222222-0000-4000-8000-000000000002":1700000050})");

  // The stored text is exactly that (compact, keys in order), as the store wrote it.
  kv_.reset();
  // The queue holds the other share of the store. With both gone the store is closed, and its
  // files can be read.
  queue_.reset();
  const std::string bytes = folder_bytes(store_path());
  EXPECT_NE(bytes.find(expected), std::string::npos);

  // The text is matched only up to "next run in", since the seconds that follow depend on the
  // clock.
  EXPECT_NE(log.text().find(
                "debug movra_hub_core::server::routes::gate::task_queue [TaskQueue] Enqueued task "
                "11111111-0000-4000-8000-000000000001, next run in "),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("engine-secret"), std::string::npos);
}

TEST_F(TaskQueueTest, EnqueueSchedulesAndRemoveLeavesTheHeap) {
  ASSERT_TRUE(run(queue_->enqueue(task_with("b", 20))).has_value());
  ASSERT_TRUE(run(queue_->enqueue(task_with("a", 20))).has_value());
  // update_task also takes an id that was not enqueued before: it stores, indexes and schedules it
  // like a new one.
  ASSERT_TRUE(run(queue_->update_task(task_with("c", 10))).has_value());
  EXPECT_EQ(queue_->heap().value.size(), 3u);
  // "c" is due at 10, ahead of the two tasks due at 20.
  EXPECT_EQ(queue_->heap().value.peek()->id, "c");
  EXPECT_EQ(queue_->index().value,
            (std::map<std::string, std::int64_t>{{"a", 20}, {"b", 20}, {"c", 10}}));

  fee_test::LogCapture log;
  run(queue_->remove_task("b"));
  EXPECT_EQ(stored("task:b"), std::nullopt);
  EXPECT_EQ(stored("active_index")->dump(), R"({"a":20,"c":10})");
  EXPECT_EQ(queue_->heap().value.size(), 3u);  // the poll took it out of the heap already
  EXPECT_NE(log.text().find("[TaskQueue] Removed task b from queue & KV"), std::string::npos);

  // An id not in the index: its record key is still deleted, the index rewritten unchanged.
  ASSERT_TRUE(run(kv_->set("fee_tasks", "task:zz", json{{"stray", true}})).has_value());
  // Emptying the stored index behind the queue's back makes the rewrite visible: the entries for
  // "a" and "c" can come back only from the queue's own memory.
  ASSERT_TRUE(run(kv_->set("fee_tasks", "active_index", json::object())).has_value());
  run(queue_->remove_task("zz"));
  EXPECT_EQ(stored("task:zz"), std::nullopt);
  EXPECT_EQ(stored("active_index")->dump(), R"({"a":20,"c":10})");

  // re_enqueue touches the heap alone. The task becomes the earliest, at 5, but gets neither a
  // record nor an index entry, so it suits a task whose stored state has not changed.
  run(queue_->re_enqueue(task_with("d", 5)));
  EXPECT_EQ(queue_->heap().value.peek()->id, "d");
  EXPECT_EQ(stored("task:d"), std::nullopt);
  EXPECT_FALSE(queue_->index().value.contains("d"));

  // Updating a known id replaces its time in the index, here 20 by 99.
  ASSERT_TRUE(run(queue_->update_task(task_with("a", 99))).has_value());
  EXPECT_EQ(queue_->index().value.at("a"), 99);
  EXPECT_NE(log.text().find("[TaskQueue] Updated task a, next run at 99"), std::string::npos);
}

// A store write that fails leaves the task unscheduled and names the task and the store's error.
// A store that refuses the write (here a remote store nobody answers): the task is scheduled in
// memory all the same; enqueue's error says so for its caller to log, update_task logs it itself;
// neither holds the secret.
TEST(TaskQueueFailure, RecordWriteFailureStillSchedules) {
  kel_utils::IoPool pool{2};
  auto client = std::make_shared<kel_kvdb::KvClient>(pool.executor(), "127.0.0.1:1", std::nullopt);
  auto kv = std::make_shared<const kel_kvdb::KvStore>(client);
  TaskQueue queue(kv, 0, TaskSecrets::ephemeral().value());
  std::size_t scheduled = 0;
  // The first pass goes through enqueue and the second through update_task, on the same queue, so
  // the heap keeps what the first pass left in it.
  for (bool update : {false, true}) {
    BillingTask task = task_with("t1", 5);
    task.decrypted_secret = "sekrit";
    fee_test::LogCapture log;
    const Result<void> done =
        movra_test::run(pool.executor(), update ? queue.update_task(task) : queue.enqueue(task));
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with(update ? "Failed to update task t1 in KV: "
                                                : "Failed to save task t1 to KV: "))
        << done.error();
    EXPECT_NE(done.error().find(update ? "stays scheduled in memory" : "scheduled in memory only"),
              std::string::npos)
        << done.error();
    EXPECT_EQ(done.error().find("sekrit"), std::string::npos);
    const bool logged = log.text().find("warning movra_hub_core::server::routes::gate::task_queue "
                                        "[TaskQueue] Failed to update task t1 in KV: ") !=
                        std::string::npos;
    // Only the update pass may log the failure; for enqueue the returned error is all there is.
    EXPECT_EQ(logged, update) << log.text();
    EXPECT_EQ(log.text().find("sekrit"), std::string::npos);
    // Both passes schedule a task with the id "t1", and the heap keeps both entries: its size goes
    // to 1, then 2. It does not merge equal ids.
    EXPECT_EQ(queue.heap().value.size(), ++scheduled);
    EXPECT_TRUE(queue.index().value.empty());  // the index names stored tasks only
  }
}

TEST(BillingTaskReader, ObjectAndArrayForms) {
  // The base record that the cases alter. It carries a field the reader does not know, which must
  // be ignored, and 255, the largest value is_unified_billing can hold.
  const std::string full =
      R"({"id":"t","created_at":-1,"next_run_at":2,"expires_at":3,"interval_secs":4,"poll_count":5,"path":"/p",)"
      R"("method":"get","body":null,"ai_key_id":6,"engine_id":7,"provider_id":8,"model_id":9,"category":"c",)"
      R"("is_unified_billing":255,"model_code":"m","decrypted_secret":"s","api_key":null,"extra":null,"unknown":[1]})";
  // Changes the first match only. The searched text must occur in the base record, otherwise
  // std::string::replace throws out_of_range.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = full;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A record text and the start of the error it must give. Only body, api_key and extra may be
  // missing. The number cases sit one past each limit: 4294967296 is 2^32 for u32, 256 for u8, and
  // 9223372036854775808 is 2^63 for i64. A whole number written as 4.0 is still refused. The array
  // form needs exactly 19 elements, so 18 and 20 both fail.
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  } cases[] = {
      {full, ""},
      {replace(R"("body":null,)", ""), ""},
      {replace(R"("api_key":null,"extra":null,)", ""), ""},
      {replace(R"("poll_count":5,)", ""), "missing field `poll_count`"},
      {replace(R"("poll_count":5)", R"("poll_count":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {replace(R"("is_unified_billing":255)", R"("is_unified_billing":256)"),
       "invalid value: integer `256`, expected u8"},
      {replace(R"("interval_secs":4)", R"("interval_secs":4.0)"),
       "invalid type: floating point `4.0`, expected u64"},
      {replace(R"("created_at":-1)", R"("created_at":"1")"),
       "invalid type: string \"1\", expected i64"},
      {replace(R"("created_at":-1)", R"("created_at":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {replace(R"("model_code":"m")", R"("model_code":"m","id":"u")"), "duplicate field `id`"},
      {R"(["t",1,2,3,4,5,"/p","get",null,6,7,8,9,"c",2,"m","s","k",{"a":1}])", ""},
      {R"(["t",1,2,3,4,5,"/p","get",null,6,7,8,9,"c",2,"m","s","k"])",
       "invalid length 18, expected struct BillingTask with 19 elements"},
      {R"(["t",1,2,3,4,5,"/p","get",null,6,7,8,9,"c",2,"m","s","k",null,null])",
       "invalid length 20, expected fewer elements in array"},
      {R"("t")", "invalid type: string \"t\", expected struct BillingTask"},
  };
  for (const auto& c : cases) {
    auto value = movra_hub_core::json::parse(c.text);
    // Parsing has to succeed for every case, even the one with "id" twice: finding the duplicate
    // is the reader's task, so the parsed value must still carry both.
    ASSERT_TRUE(value.has_value()) << c.text;
    const Result<BillingTask> task = BillingTask::from_json(*value);
    if (c.error.empty()) {
      // The message after << is built only when the check fails, so error() is not called on a
      // result that holds a task.
      EXPECT_TRUE(task.has_value()) << c.text << ": " << task.error();
    } else {
      ASSERT_FALSE(task.has_value()) << c.text;
      EXPECT_TRUE(task.error().starts_with(c.error)) << task.error();
    }
  }
  auto read = [](const std::string& text) {
    return BillingTask::from_json(movra_hub_core::json::parse(text).value()).value();
  };
  // Leaving a field out and writing null read the same: api_key and extra are missing here while
  // body is null, and all three come out absent.
  const BillingTask none = read(replace(R"("api_key":null,"extra":null,)", ""));
  EXPECT_EQ(none.api_key, std::nullopt);
  EXPECT_EQ(none.extra, std::nullopt);
  EXPECT_EQ(none.body, std::nullopt);
  EXPECT_EQ(none.created_at, -1);
  // In the array form the position alone names the field: "m" in 16th place is model_code, "k" in
  // 18th is api_key and the last element is extra.
  const BillingTask array =
      read(R"(["t",1,2,3,4,5,"/p","get",null,6,7,8,9,"c",2,"m","s","k",{"a":1}])");
  EXPECT_EQ(array.api_key, "k");
  EXPECT_EQ(array.extra, (json{{"a", 1}}));
  EXPECT_EQ(array.model_code, "m");
}

TEST_F(TaskQueueTest, StoredCredentialsRevealedOnlyWithTheirKey) {
  BillingTask task = task_with("t-1", 5);
  task.decrypted_secret = "engine-secret-x";
  task.api_key = "engine-key-x";
  // to_stored and read_stored must undo each other: the whole task is compared, not just its
  // credentials.
  const json protected_record = queue_->to_stored(task).value();
  EXPECT_EQ(queue_->read_stored(protected_record).value(), task);

  // A record from before protection: clear values are taken as they are.
  json clear = protected_record;
  clear["decrypted_secret"] = "old-clear-secret";
  clear["api_key"] = "old-clear-key";
  const BillingTask old = queue_->read_stored(clear).value();
  EXPECT_EQ(old.decrypted_secret, "old-clear-secret");
  EXPECT_EQ(old.api_key, "old-clear-key");

  // Each record breaks one thing a protected value depends on: the key, the id of its task, the
  // field it was written for, or its own bytes. All of them must be refused with the same error.
  struct Case {
    const char* name;
    json record;
  } unreadable[] = {
      {"another key", TaskQueue(kv_, 0, TaskSecrets::ephemeral().value()).to_stored(task).value()},
      {"moved to another task",
       [&] {
         json r = protected_record;
         // Only the id changes. The credentials were protected for "t-1", so they must not open as
         // those of "t-2".
         r["id"] = "t-2";
         return r;
       }()},
      {"fields swapped",
       [&] {
         json r = protected_record;
         // Both values are intact and belong to this task, but each now stands in the other's
         // field.
         std::swap(r["api_key"], r["decrypted_secret"]);
         return r;
       }()},
      {"altered",
       [&] {
         json r = protected_record;
         std::string v = r["api_key"];
         // The "mhs1:" prefix takes up positions 0 to 4, so position 10 lies in the protected
         // part. Choosing between two letters makes sure the character really changes.
         v[10] = v[10] == 'A' ? 'B' : 'A';
         r["api_key"] = v;
         return r;
       }()},
  };
  for (const auto& c : unreadable) {
    fee_test::LogCapture log;
    const Result<BillingTask> read = queue_->read_stored(c.record);
    ASSERT_FALSE(read.has_value()) << c.name;
    // Taken from the record and not from the task, because the moved record names "t-2" in its
    // error.
    const std::string id = c.record["id"];
    EXPECT_EQ(read.error(), "the engine credentials of task " + id +
                                " cannot be opened with the key file")
        << c.name;
    EXPECT_EQ(log.text().find("mhs1:"), std::string::npos) << log.text();
  }
  // A record without its other fields gives an error too.
  EXPECT_FALSE(queue_->read_stored(json{{"id", "t-3"}}).has_value());
}

// Nothing of an engine credential reaches the store folder in the clear, the write-ahead log
// included; a value written in the clear beside them is found by the same search.
TEST_F(TaskQueueTest, NoCredentialInTheStoreFolder) {
  BillingTask task = task_with("t-9", 5);
  task.decrypted_secret = "SECRET-engine-9f3c1d";
  task.api_key = "APIKEY-engine-7b2e4a";
  task.model_code = "CONTROL-clear-5d8a0c";
  ASSERT_TRUE(run(queue_->enqueue(task)).has_value());
  // A second write of the same record, so that the update path is searched as well as the first
  // save.
  task.poll_count = 1;
  ASSERT_TRUE(run(queue_->update_task(task)).has_value());
  kv_.reset();
  queue_.reset();  // closes the store

  const std::string bytes = folder_bytes(store_path());
  // An ASSERT, because if even the clear value cannot be found, the absence checks below would
  // prove nothing.
  ASSERT_NE(bytes.find("CONTROL-clear-5d8a0c"), std::string::npos);
  EXPECT_EQ(bytes.find("SECRET-engine"), std::string::npos);
  EXPECT_EQ(bytes.find("APIKEY-engine"), std::string::npos);
  // The tails of both values are searched on their own, so that a credential written only in part
  // is noticed too.
  EXPECT_EQ(bytes.find("9f3c1d"), std::string::npos);
  EXPECT_EQ(bytes.find("7b2e4a"), std::string::npos);
  // The key lives beside the folder, not in it.
  const fs::path key_file = dir_.path() / "kvdb.key";
  ASSERT_TRUE(fs::exists(key_file));
  // The raw key bytes must not appear in any of the store's files either.
  EXPECT_EQ(bytes.find(read_bytes(key_file)), std::string::npos);
}

TEST(TaskSecrets, KeyFileBesideTheStore) {
  // ".key" is added to the folder's name, not placed inside the folder: a trailing slash makes no
  // difference, and a leading "./" is dropped.
  EXPECT_EQ(TaskSecrets::key_file_for("/a/b/kvdb"), fs::path("/a/b/kvdb.key"));
  EXPECT_EQ(TaskSecrets::key_file_for("/a/b/kvdb/"), fs::path("/a/b/kvdb.key"));
  EXPECT_EQ(TaskSecrets::key_file_for("./data/kvdb"), fs::path("data/kvdb.key"));

  TempDir dir;
  const fs::path key_file = dir.path() / "kvdb.key";
  // There is no file yet, so opening creates one with a new key.
  const TaskSecrets first = TaskSecrets::open(key_file).value();
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  // Only the owner may read or write the file, and it holds the 32 key bytes with nothing around
  // them.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            1);  // no temporary left

  // Opened again: the same key.
  const std::string value = first.protect("v", "t", "f").value();
  EXPECT_EQ(TaskSecrets::open(key_file).value().reveal(value, "t", "f").value(), "v");
  // An empty credential survives the round trip and comes back empty, not as an error.
  EXPECT_EQ(first.reveal(first.protect("", "t", "f").value(), "t", "f").value(), "");

  // Lost and made anew: old values no longer open.
  fs::remove(key_file);
  // Whoever deletes the key file makes the stored credentials unreadable: opening succeeds with a
  // new key, and revealing an old value then gives an error.
  EXPECT_FALSE(TaskSecrets::open(key_file).value().reveal(value, "t", "f").has_value());

  // A file that holds no key is refused, never replaced.
  std::ofstream(key_file, std::ios::trunc) << "short";
  const auto refused = TaskSecrets::open(key_file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("does not hold a 32-byte key"), std::string::npos);
  // The content is still there after the refusal, so a damaged key file can be restored by hand.
  EXPECT_EQ(read_bytes(key_file), "short");
  // The folder of the key file must already exist; opening fails when it does not.
  EXPECT_FALSE(TaskSecrets::open(dir.path() / "missing-folder" / "kvdb.key").has_value());
}

}  // namespace
