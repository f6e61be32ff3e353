// Opening files beneath their folder, with openat2 and with the O_PATH walk used where the kernel
// lacks it: both refuse links below the folder, a dangling link's target is never created, a link
// swapped in during a loop of opens is never followed, and a file the save dialog handed out
// holds only itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "movra_hub_gui_lib/app/scoped_files.hpp"
#include "movra_test/temp_dir.hpp"

namespace {

namespace app = movra_hub_gui_lib::app;
namespace fs = std::filesystem;

// Reads from the descriptor's current position until read returns zero or less, so an error ends
// the text just as the end of the file does. Callers compare the whole result with an exact text.
std::string contents(const app::Fd& fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Each TEST_P below runs once per resolver, and GetParam() hands that resolver to open_in_scope.
// The two files hold different texts, so what a test reads tells on which side of the folder's
// border the opened file lies.
class ScopedFilesTest : public ::testing::TestWithParam<app::Resolver> {
 protected:
  ScopedFilesTest() {
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    std::ofstream(root_ / "sub" / "in.txt") << "inside";
    std::ofstream(outside_ / "secret.txt") << "OUTSIDE";
  }
  // Only root_ is granted here. A test that needs another grant builds its own list and calls
  // open_in_scope directly. The mode matters only when the flags hold O_CREAT.
  std::expected<app::Fd, app::ScopeError> open(const fs::path& p, int flags, mode_t mode = 0) {
    const fs::path roots[] = {root_};
    return app::open_in_scope(p, roots, flags, mode, GetParam());
  }

  // Declared first because root_ and outside_ are initialised from its path, and members are
  // initialised in the order of their declaration.
  movra_test::TempDir dir_;
  const fs::path root_ = dir_.path() / "root";
  const fs::path outside_ = dir_.path() / "outside";
};

TEST_P(ScopedFilesTest, OpensInsideAndRefusesLinksAndWaysOut) {
  auto in = open(root_ / "sub" / "in.txt", O_RDONLY);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(contents(*in), "inside");
  EXPECT_TRUE(open(root_, O_PATH).has_value());  // the folder itself

  // Three kinds of link: a folder link met on the way, a link whose target is missing but could be
  // created because its folder exists, and a link whose target lies inside the root. The last is
  // refused too, since the rule is about links and not about where they lead.
  fs::create_directory_symlink(outside_, root_ / "out");
  fs::create_symlink(outside_ / "new.txt", root_ / "dangling.txt");
  fs::create_symlink(root_ / "sub" / "in.txt", root_ / "inner.txt");
  struct Case {
    fs::path path;
    int flags;
  };
  // The ".." case begins with the text of root_ yet names a file beside it, so comparing path
  // prefixes alone would let it through. O_PATH is tried as well, because even a descriptor that
  // cannot read must not be had for a file outside.
  for (const Case& c :
       {Case{root_ / "out" / "secret.txt", O_RDONLY}, Case{root_ / "out" / "secret.txt", O_PATH},
        Case{root_ / "dangling.txt", O_WRONLY | O_CREAT}, Case{root_ / "inner.txt", O_RDONLY},
        Case{root_ / ".." / "outside" / "secret.txt", O_RDONLY},
        Case{outside_ / "secret.txt", O_RDONLY}}) {
    SCOPED_TRACE(c.path.string());
    auto opened = open(c.path, c.flags, 0600);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, app::ScopeError::kOutside);
  }
  // A refusal alone would not prove this: with O_CREAT the file could be made first and the error
  // reported afterwards.
  EXPECT_FALSE(fs::exists(outside_ / "new.txt")) << "the dangling link's target was created";

  // A missing name inside the root is an ordinary system error with its errno, kept apart from
  // kOutside so that a caller can tell "not there" from "not allowed".
  auto missing = open(root_ / "sub" / "missing.txt", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, app::ScopeError::kSystem);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_P(ScopedFilesTest, ALinkSwappedInDuringOpensIsNeverFollowed) {
  const fs::path target = root_ / "sub" / "swap.txt";
  std::atomic<bool> stop{false};
  // Each form is built under a side name and then renamed over swap.txt, so the name changes from
  // file to link in one step. Round 0 puts a regular file there, round 1 a link to secret.txt, and
  // so on. Rename replaces a link itself and leaves its target alone.
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path form = root_ / (i % 2 ? ".link" : ".file");
      std::error_code ec;
      fs::remove(form, ec);
      if (i % 2)
        fs::create_symlink(outside_ / "secret.txt", form);
      else
        std::ofstream(form) << "inside";
      fs::rename(form, target);
    }
  });
  // The folder on the way is swapped too: a link to the outside folder in place of "sub2".
  std::thread folder_swapper([&] {
    fs::create_directories(root_ / "sub2-real");
    std::ofstream(root_ / "sub2-real" / "secret.txt") << "inside";
    // Both forms of sub2 are links, one to the outside folder and one to sub2-real inside the
    // root, so neither may be passed. The inside reads counted below therefore come from swap.txt.
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      fs::remove(root_ / ".dir-link", ec);
      if (i % 2) {
        fs::create_directory_symlink(outside_, root_ / ".dir-link");
        fs::rename(root_ / ".dir-link", root_ / "sub2", ec);
      } else {
        fs::remove(root_ / "sub2", ec);
        fs::create_directory_symlink(root_ / "sub2-real", root_ / ".dir-link");
        fs::rename(root_ / ".dir-link", root_ / "sub2", ec);
      }
    }
  });
  int outside_reads = 0, inside_reads = 0, refused = 0;
  // Nothing in this loop may return from the test early: destroying a std::thread that is still
  // joinable ends the whole program. The loop only counts, and the checks wait until both threads
  // are joined.
  for (int i = 0; i < 1500; ++i) {
    for (const fs::path& p : {target, root_ / "sub2" / "secret.txt"}) {
      auto opened = open(p, O_RDONLY);
      // The kind is not looked at, because an open may also fail simply because the name does not
      // exist at that moment.
      if (!opened) {
        ++refused;
        continue;
      }
      (contents(*opened) == "OUTSIDE" ? outside_reads : inside_reads)++;
    }
  }
  // Must come before the joins, since both threads loop until they see it.
  stop = true;
  swapper.join();
  folder_swapper.join();
  EXPECT_EQ(outside_reads, 0);
  // These two counts keep the test from passing emptily: files were really opened, and opens were
  // really turned down.
  EXPECT_GT(inside_reads, 0);
  EXPECT_GT(refused, 0);
}

TEST_P(ScopedFilesTest, AHandedOutFileHoldsOnlyItself) {
  const fs::path chosen = outside_ / "chosen.csv";
  // The second root is a file path that does not exist yet, so the grant must also work for
  // creating it. Its folder is not granted, which the sibling below checks.
  const fs::path roots[] = {root_, chosen};
  auto made = app::open_in_scope(chosen, roots, O_WRONLY | O_CREAT, 0600, GetParam());
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(fs::exists(chosen));
  auto sibling = app::open_in_scope(outside_ / "secret.txt", roots, O_RDONLY, 0, GetParam());
  ASSERT_FALSE(sibling.has_value());
  EXPECT_EQ(sibling.error().kind, app::ScopeError::kOutside);
  // The grant names a path, and a link now stands at that path. The last step must be checked even
  // when it is the root itself, or writing would reach secret.txt.
  fs::remove(chosen);
  fs::create_symlink(outside_ / "secret.txt", chosen);
  auto through = app::open_in_scope(chosen, roots, O_WRONLY, 0, GetParam());
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().kind, app::ScopeError::kOutside);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ScopedFilesTest,
                         ::testing::Values(app::Resolver::kAuto, app::Resolver::kWalk),
                         [](const auto& info) {
                           // The names must differ and hold only letters, digits or underscores,
                           // as the test framework requires.
                           return info.param == app::Resolver::kAuto ? "openat2" : "walk";
                         });

TEST(ScopedFiles, FoldersAreMadeStepByStepWithoutFollowingLinks) {
  movra_test::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", root / "out");
  const fs::path roots[] = {root};
  // With true, missing parents are made on the way. The walk has to stop at "out", before "a", or
  // the outside folder would not stay empty.
  auto refused = app::make_directory_in_scope(root / "out" / "a" / "b", roots, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, app::ScopeError::kOutside);
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
  EXPECT_TRUE(app::make_directory_in_scope(root / "a" / "b", roots, true).has_value());
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  // Without parents "x/y" fails because "x" is missing. The next call then succeeds in making "x",
  // which also proves that the failed one left no "x" behind, since an existing folder gives
  // EEXIST as the last call shows.
  EXPECT_FALSE(app::make_directory_in_scope(root / "x" / "y", roots, false).has_value());
  EXPECT_TRUE(app::make_directory_in_scope(root / "x", roots, false).has_value());
  auto again = app::make_directory_in_scope(root / "x", roots, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EEXIST);
}

// A path the system cannot name is refused before any folder of it is made.
TEST(ScopedFiles, APathTooLongIsRefusedBeforeAnythingIsMade) {
  movra_test::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  const fs::path roots[] = {root};
  fs::path deep = root;
  // 2100 times "/a" adds 4200 bytes, more than the 4096 of PATH_MAX on Linux, while each single
  // name stays short. The other path is short as a whole but ends in a name one byte over
  // NAME_MAX. Made step by step without a check up front, both would leave folders behind before
  // failing.
  for (int i = 0; i < 2100; ++i) deep /= "a";
  const fs::path too_long_name = root / "b" / std::string(NAME_MAX + 1, 'n');
  for (const fs::path& path : {deep, too_long_name}) {
    auto refused = app::make_directory_in_scope(path, roots, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ENAMETOOLONG);
    EXPECT_TRUE(fs::is_empty(root)) << "nothing made";
  }
  EXPECT_TRUE(app::make_directory_in_scope(root / "a" / "b", roots, true).has_value());
}

TEST(ScopedFiles, PathTextsWithControlCharactersAreRefused) {
  struct Case {
    std::string text;
    bool allowed;
  };
  // The length 4 keeps the zero byte, where a plain literal would end at "/a". U+0080 to U+009F
  // are control characters, but U+00A0 shares their first UTF-8 byte and U+0100 ends in the same
  // byte as U+0080. Both are allowed, so the test must go by code point and not by byte.
  for (const Case& c :
       {Case{"/a/b.csv", true}, Case{"relative/ü.json", true}, Case{std::string("/a\0b", 4), false},
        Case{"/a\nb", false}, Case{"/a\tb", false}, Case{"/a\x1f", false}, Case{"/a\x7f", false},
        Case{"", false}, Case{"/a\u0085b", false}, Case{"/a\u009b31m", false},
        Case{"/a\u0080", false}, Case{"/a\u00a0b", true}, Case{"/a\u0100", true}}) {
    EXPECT_EQ(app::path_text_allowed(c.text), c.allowed) << c.text;
  }
}

}  // namespace
