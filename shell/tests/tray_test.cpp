// The tray's labels by language and what its items do.
#include "movra_hub_gui_lib/tray.hpp"

#include <gtest/gtest.h>

#include <kel_utils/io_pool.hpp>

#include "movra_test/temp_dir.hpp"

namespace {

using movra_hub_gui_lib::tray_labels;

TEST(TrayTest, LabelsByTheFirstTwoCharactersOfTheLanguage) {
  const std::string_view zh_show = "\u3000显示\u3000", zh_quit = "\u3000退出\u3000";
  const std::string_view en_show = "\u3000Show\u3000", en_quit = "\u3000Quit\u3000";
  // Sizes are UTF-8 bytes: U+3000 takes three, so "Show" gives 3 + 4 + 3 = 10, and two Chinese
  // characters give 3 + 6 + 3 = 12.
  EXPECT_EQ(en_show.size(), 10u);
  EXPECT_EQ(zh_show.size(), 12u);
  // Only the leading "zh" counts, so even "zhx" gets the Chinese labels.
  for (std::string_view lang : {"zh", "zh-TW", "zh-Hans", "zhx"}) {
    EXPECT_EQ(tray_labels(lang).show, zh_show) << lang;
    EXPECT_EQ(tray_labels(lang).quit, zh_quit) << lang;
  }
  // The match is case-sensitive and untrimmed, and text shorter than two characters falls back to
  // English.
  for (std::string_view lang : {"en", "", "z", "ZH", " zh", "en-zh"}) {
    EXPECT_EQ(tray_labels(lang).show, en_show) << lang;
    EXPECT_EQ(tray_labels(lang).quit, en_quit) << lang;
  }
}

TEST(TrayTest, LabelsFromTheStoredLanguage) {
  movra_test::TempDir dir;
  kel_utils::IoPool pool(2);
  // The hour's delay keeps the automatic save from firing while the test changes the store.
  auto store = movra_hub_gui_lib::SettingsStore::open(dir.path() / "config.json", pool.executor(),
                                                      std::chrono::hours(1));
  // A null store and a store without "lang" both give the English labels.
  EXPECT_EQ(movra_hub_gui_lib::tray_labels_from_store(nullptr).show, "\u3000Show\u3000");
  EXPECT_EQ(movra_hub_gui_lib::tray_labels_from_store(store.get()).show, "\u3000Show\u3000");
  // A number is not a text, so it counts as no language.
  store->set("lang", 1);
  EXPECT_EQ(movra_hub_gui_lib::tray_labels_from_store(store.get()).show, "\u3000Show\u3000");
  store->set("lang", "zh");
  EXPECT_EQ(movra_hub_gui_lib::tray_labels_from_store(store.get()).quit, "\u3000退出\u3000");
}

// Plain ints suffice here because the test calls the handler directly and checks the counters
// straight afterwards.
struct CountingHost : movra_hub_gui_lib::ShellHost {
  int exits = 0;
  int shows = 0;
  void request_exit() override { ++exits; }
  void show_main_window() override { ++shows; }
};

TEST(TrayTest, ItemsShowTheWindowOrAskToExit) {
  CountingHost host;
  movra_hub_gui_lib::on_tray_menu_item("show", host);
  EXPECT_EQ(host.shows, 1);
  EXPECT_EQ(host.exits, 0);
  movra_hub_gui_lib::on_tray_menu_item("quit", host);
  EXPECT_EQ(host.exits, 1);
  // Item ids match exactly; an unknown or empty one leaves both counters at 1.
  movra_hub_gui_lib::on_tray_menu_item("Quit", host);
  movra_hub_gui_lib::on_tray_menu_item("", host);
  EXPECT_EQ(host.exits, 1);
  EXPECT_EQ(host.shows, 1);
}

}  // namespace
