/*
 * Tests the store in local mode, and KvDb directly, on real RocksDB folders. Each test makes its
 * own temporary folder, opens a store there and runs every coroutine to its end before the next
 * step. Two tests also open the folder through RocksDB itself, one to read the exact bytes written
 * and one to plant damaged values. Only one read-write opener may hold a folder, so those tests
 * close the store first by ending its scope.
 */
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kel_kvdb/store.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using kel_kvdb::KvDb;
using kel_kvdb::KvStore;
using kvdb_test::run;
using nlohmann::json;

// Owns a new folder for one test and deletes it at the end. Tests declare it before any store, so
// the store is closed before its files are removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs a
    // writable string.
    std::string pattern = (fs::temp_directory_path() / "kvdb-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Raw access to what the store wrote, through RocksDB itself.
std::string raw_value(const fs::path& path, const std::string& space, const std::string& key) {
  // Each space is a RocksDB column family. The default family must be in the list too, and handles
  // come back in list order, so handles[1] belongs to the space.
  std::vector<rocksdb::ColumnFamilyDescriptor> cfs = {{rocksdb::kDefaultColumnFamilyName, {}},
                                                      {space, {}}};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  EXPECT_TRUE(
      rocksdb::DB::OpenForReadOnly(rocksdb::DBOptions(), path.string(), cfs, &handles, &db).ok());
  std::string value;
  EXPECT_TRUE(db->Get(rocksdb::ReadOptions(), handles[1], key, &value).ok());
  // Column family handles must be released before the database that issued them is deleted.
  for (auto* h : handles) db->DestroyColumnFamilyHandle(h);
  delete db;
  return value;
}

TEST(KvStore, SetGetDelOnOneSpace) {
  TempDir dir;
  auto store = KvStore::open_local(dir.path() / "db");
  ASSERT_TRUE(store.has_value()) << store.error();

  EXPECT_EQ(run(store->get("fee_tasks", "task:1")).value(), std::nullopt);
  // Reading a space that nothing has written to gives an absent value, not an error.
  EXPECT_EQ(run(store->get("never_used", "x")).value(), std::nullopt);

  ASSERT_TRUE(run(store->set("fee_tasks", "task:1", json{{"a", 1}})).has_value());
  // The second set replaces the whole value; were the two objects merged, "a" would still be there
  // in the next read.
  ASSERT_TRUE(run(store->set("fee_tasks", "task:1", json{{"b", "two"}})).has_value());
  EXPECT_EQ(run(store->get("fee_tasks", "task:1")).value(), (json{{"b", "two"}}));
  EXPECT_EQ(run(store->get("other", "task:1")).value(), std::nullopt) << "spaces are separate";

  EXPECT_EQ(run(store->del("fee_tasks", "missing")).value(), false);
  EXPECT_EQ(run(store->del("fee_tasks", "task:1")).value(), true);
  EXPECT_EQ(run(store->get("fee_tasks", "task:1")).value(), std::nullopt);
  EXPECT_EQ(run(store->del("fee_tasks", "task:1")).value(), false);
}

TEST(KvStore, StoresCompactJsonWithMembersInByteOrder) {
  TempDir dir;
  // The members are deliberately out of order, and the strings mix characters that need escaping
  // with one that does not.
  const json value =
      json::parse(R"({"z":[1,2.5,null],"B":{"y":true,"x":"caf\u00e9"},"a":"q\"\\\n\u0001"})");
  {
    auto store = KvStore::open_local(dir.path());
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE(run(store->set("s", "k", value)).has_value());
    EXPECT_EQ(run(store->get("s", "k")).value(), value);
  }
  // Members are sorted by byte at both levels, so "B" (0x42) comes before "a" (0x61) and "z". The
  // accented letter is stored as its two UTF-8 bytes, while the control character stays an escape.
  EXPECT_EQ(
      raw_value(dir.path(), "s", "k"),
      "{\"B\":{\"x\":\"caf\xc3\xa9\",\"y\":true},\"a\":\"q\\\"\\\\\\n\\u0001\",\"z\":[1,2.5,null]}");
}

TEST(KvStore, DataAndSpacesSurviveReopen) {
  TempDir dir;
  {
    auto store = KvStore::open_local(dir.path());
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE(run(store->set("fee_tasks", "active_index", json{{"t1", 100}})).has_value());
    ASSERT_TRUE(run(store->set("second", "k", json("v"))).has_value());
  }
  // The first store was closed at the end of its scope, which released the folder. The reopened
  // one must find both spaces by itself, since the caller passes only the path.
  auto store = KvStore::open_local(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(run(store->get("fee_tasks", "active_index")).value(), (json{{"t1", 100}}));
  EXPECT_EQ(run(store->get("second", "k")).value(), json("v"));
}

TEST(KvStore, SecondOpenOfTheSameFolderIsRefusedUntilTheFirstCloses) {
  TempDir dir;
  // An optional, so that reset() can close the database at a chosen point while the test goes on.
  std::optional<KvDb> first;
  {
    auto db = KvDb::open(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error();
    first = std::move(*db);
  }
  auto second = KvStore::open_local(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("lock"), std::string::npos) << second.error();

  ASSERT_TRUE(first->set("s", "k", json(1)).has_value());
  // Closing releases the lock. The third open then succeeds and reads the value written just
  // before, so the close lost nothing.
  first.reset();
  auto third = KvStore::open_local(dir.path());
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(run(third->get("s", "k")).value(), json(1));
}

TEST(KvStore, CorruptStoredValueGivesTheJsonReadersError) {
  TempDir dir;
  {
    auto store = KvStore::open_local(dir.path());
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE(run(store->set("s", "k", json(1))).has_value());
  }
  {
    // Opening for writing requires every existing column family to be listed, hence both the
    // default one and "s".
    std::vector<rocksdb::ColumnFamilyDescriptor> cfs = {{rocksdb::kDefaultColumnFamilyName, {}},
                                                        {"s", {}}};
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* db = nullptr;
    ASSERT_TRUE(
        rocksdb::DB::Open(rocksdb::DBOptions(), dir.path().string(), cfs, &handles, &db).ok());
    // Cut off in the middle of an object, unlike the next value, which is complete but holds a
    // byte that UTF-8 never uses.
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), handles[1], "k", "{\"a\":").ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), handles[1], "bad-utf8", "\"\xff\"").ok());
    // The reader must see every byte: NUL is not an end of input.
    ASSERT_TRUE(
        db->Put(rocksdb::WriteOptions(), handles[1], "nul", std::string("{}\0junk", 7)).ok());
    ASSERT_TRUE(
        db->Put(rocksdb::WriteOptions(), handles[1], "secret", R"({"engine_key":"sk-live-123"x})")
            .ok());
    for (auto* h : handles) db->DestroyColumnFamilyHandle(h);
    delete db;
  }
  auto store = KvStore::open_local(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error();
  for (const char* key : {"k", "bad-utf8", "secret"}) {
    auto got = run(store->get("s", key));
    ASSERT_FALSE(got.has_value()) << key;
    EXPECT_NE(got.error().find("parse_error"), std::string::npos) << got.error();
    EXPECT_FALSE(run(store->get("s", key)).has_value()) << "the entry stays";
  }
  auto nul = run(store->get("s", "nul"));
  // If the read wrongly succeeded, the message shows the value that was accepted.
  ASSERT_FALSE(nul.has_value()) << nul->value().dump();
  EXPECT_EQ(nul.error(), "syntax error: NUL byte at line 1, column 3");
  // Stored values hold credentials: an error text quotes none of the value.
  EXPECT_EQ(run(store->get("s", "secret")).error().find("sk-live"), std::string::npos);
  // A value that cannot be parsed does not stop its key from being deleted.
  EXPECT_EQ(run(store->del("s", "k")).value(), true);
}

TEST(KvStore, RefusedInputsAreErrorsNotCrashes) {
  TempDir dir;
  auto store = KvStore::open_local(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error();
  // Lengths 0 and 256 lie just outside the accepted range of 1 to 255 bytes; the longest accepted
  // name is tried further down.
  for (const std::string& space : {std::string(), std::string(256, 's')}) {
    EXPECT_FALSE(run(store->get(space, "k")).has_value()) << space.size();
    EXPECT_FALSE(run(store->set(space, "k", json(1))).has_value()) << space.size();
    EXPECT_FALSE(run(store->del(space, "k")).has_value()) << space.size();
  }
  const std::string longest(255, 's');
  ASSERT_TRUE(run(store->set(longest, "k", json(1))).has_value());
  EXPECT_EQ(run(store->get(longest, "k")).value(), json(1));

  // The JSON writer refuses invalid UTF-8; nothing is written.
  auto bad = run(store->set("s", "k", json("\xff")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("invalid UTF-8"), std::string::npos) << bad.error();
  // Absent, so the refused set left no partial entry behind.
  EXPECT_EQ(run(store->get("s", "k")).value(), std::nullopt);

  // Keys are bytes: binary and empty keys are distinct entries.
  ASSERT_TRUE(run(store->set("s", std::string("a\0b", 3), json(1))).has_value());
  ASSERT_TRUE(run(store->set("s", "", json(2))).has_value());
  EXPECT_EQ(run(store->get("s", std::string("a\0b", 3))).value(), json(1));
  // Had the binary key been cut at its NUL, it would have been stored as "a" and found here.
  EXPECT_EQ(run(store->get("s", "a")).value(), std::nullopt);
  EXPECT_EQ(run(store->get("s", "")).value(), json(2));
}

TEST(KvStore, OpenCreatesMissingFoldersPrivately) {
  TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "db";
  auto store = KvStore::open_local(deep);
  ASSERT_TRUE(store.has_value()) << store.error();
  // Checks every folder that open had to create, not just the last one.
  for (const fs::path& p : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the permission bits and drops the file type; 0700 gives access to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(KvStore, OpenFailsWhereNoFolderCanBe) {
  TempDir dir;
  // A regular file stands where a parent folder is needed. That blocks even a root user, whom
  // missing permissions would not stop.
  const fs::path file = dir.path() / "file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto store = KvStore::open_local(file / "db");
  ASSERT_FALSE(store.has_value());
  EXPECT_FALSE(store.error().empty());
}

TEST(KvDb, ThreadsCreatingTheSameNewSpacesAtOnce) {
  TempDir dir;
  auto db = KvDb::open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the captured references stay valid, as the
    // threads are joined in this function.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Every thread walks through the same five spaces from space0 on, so the first writes
        // compete to create them.
        const std::string space = "space" + std::to_string(i % 5);
        // The thread number in the key keeps the 8 * 20 = 160 entries apart. Thread 3 at i = 7
        // writes 307 under "3:7" in space2.
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        if (!db->set(space, key, json(t * 100 + i)).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Read back after all threads have ended: a space created twice could lose entries although each
  // set reported success.
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 20; ++i) {
      auto got =
          db->get("space" + std::to_string(i % 5), std::to_string(t) + ":" + std::to_string(i));
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, json(t * 100 + i));
    }
  }
}

}  // namespace
