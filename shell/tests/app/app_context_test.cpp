// The desktop program's fixed parts that need no window: the asset table and its fallbacks, the
// allow-list and its scopes, the link pattern and the start theme.
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "movra_hub_gui_lib/app/assets.hpp"
#include "movra_hub_gui_lib/app/capability.hpp"
#include "movra_hub_gui_lib/app/theme.hpp"
#include "movra_test/temp_dir.hpp"

namespace {

namespace app = movra_hub_gui_lib::app;
namespace fs = std::filesystem;
using nlohmann::json;

// Compresses a text the way the asset table expects its bytes. The size variable goes in as the
// buffer's capacity and comes back as the compressed length, so the final resize cuts off the
// unused tail.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A small asset table shared by the asset tests. The table is declared last because its
// initializer reads the packed vectors above it, and members are built in declaration order. Its
// rows are in ascending order of key.
class AssetsTest : public ::testing::Test {
 protected:
  const std::string big_ = std::string(300000, 'x') + "end";  // many 4 KiB output chunks
  const std::vector<std::uint8_t> index_ = brotli("<html>page</html>");
  const std::vector<std::uint8_t> about_ = brotli("about page");
  const std::vector<std::uint8_t> docs_ = brotli("docs index");
  const std::vector<std::uint8_t> big_packed_ = brotli(big_);
  // Not a Brotli stream, so the entry exists in the table but cannot be unpacked.
  const std::vector<std::uint8_t> broken_{1, 2, 3, 4};
  std::vector<app::Asset> table_{
      {"/about.html", about_},     {"/app.js", big_packed_}, {"/broken.css", broken_},
      {"/docs/index.html", docs_}, {"/index.html", index_},
  };
};

TEST_F(AssetsTest, ServesFilesAndFallsBackToTheirPageOrTheIndex) {
  const app::AssetTable assets(table_);
  // Each case pairs a request with the key of the asset that must answer it. "/about" finds its
  // page by adding ".html", "/docs" by adding "/index.html", and "/%61bout" is unescaped to
  // "/about" first. Whatever matches nothing, such as "/settings" or the bad escape "/%zz", gets
  // the index.
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/settings", "/index.html"},
      {"/%61bout", "/about.html"},
      {"/broken.css", "/index.html"},  // bytes that do not decompress count as missing
      {"/../index.html", "/index.html"},
      {"/%zz", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto served = app::serve_asset(assets, c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
  }
  // The 300003 bytes must come back whole, which fails if unpacking stops after the first output
  // chunk.
  const auto big = app::serve_asset(assets, "/app.js");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->bytes, big_);
  EXPECT_EQ(big->mime, "text/javascript");

  // With no index in the table the last fallback is gone: an unknown path yields nothing, while
  // "/about" still finds its own page.
  const std::vector<app::Asset> no_index{{"/about.html", about_}};
  EXPECT_FALSE(app::serve_asset(app::AssetTable(no_index), "/settings").has_value());
  EXPECT_TRUE(app::serve_asset(app::AssetTable(no_index), "/about").has_value());
}

TEST(Assets, MimeTypesByExtension) {
  EXPECT_EQ(app::mime_type("/a/index-CgyW1BVM.js"), "text/javascript");
  // The extension is compared without regard to case.
  EXPECT_EQ(app::mime_type("/x.CSS"), "text/css");
  EXPECT_EQ(app::mime_type("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(app::mime_type("/index.html"), "text/html");
  // Only a dot in the last path segment counts, so the ".js" of the folder does not decide the
  // type.
  EXPECT_EQ(app::mime_type("/dir.js/file"), "application/octet-stream");
  EXPECT_EQ(app::mime_type("/noext"), "application/octet-stream");
}

TEST(Capability, AllowListIsSortedAndGrantsWhatThePageUses) {
  const auto grants = app::granted_commands();
  // The order is by name; adding a grant out of order fails here.
  EXPECT_TRUE(
      std::is_sorted(grants.begin(), grants.end(),
                     [](const app::Grant& a, const app::Grant& b) { return a.name < b.name; }));
  // The exact count is pinned, so adding or removing a grant means changing this number on
  // purpose.
  EXPECT_EQ(grants.size(), 129u);
  for (const char* name :
       {"plugin:store|get", "plugin:window|set_theme", "plugin:window|theme",
        "plugin:fs|read_text_file", "plugin:http|fetch_read_body", "plugin:dialog|save",
        "plugin:locale|get_locale", "plugin:shell|open", "plugin:path|resolve_directory"}) {
    EXPECT_NE(app::find_grant(name), nullptr) << name;
  }
  // Names must match exactly, letter case included: "plugin:store|get" is granted but
  // "plugin:store|GET" is not.
  for (const char* name : {"plugin:window|set_size", "plugin:fs|remove", "plugin:opener|open_url",
                           "get_status", "plugin:store|GET"}) {
    EXPECT_EQ(app::find_grant(name), nullptr) << name;
  }
  // These lookups are dereferenced without a null check, so both names must stay in the list or
  // the test crashes instead of failing.
  EXPECT_EQ(app::find_grant("plugin:fs|write_text_file")->scope, app::Scope::kDownloadFolder);
  EXPECT_EQ(app::find_grant("plugin:fs|read_text_file")->scope, app::Scope::kResourceFolder);
  EXPECT_EQ(app::not_allowed_error("plugin:fs|remove"),
            "Command plugin:fs|remove not allowed by ACL");
  EXPECT_EQ(app::not_found_error("nope"), "Command nope not found");
}

TEST(Capability, PathsAreCheckedAfterResolvingDotsAndLinks) {
  movra_test::TempDir dir;
  const fs::path res = dir.path() / "res";
  fs::create_directories(res / "locales");
  std::ofstream(res / "locales" / "en.json") << "{}";
  std::ofstream(dir.path() / "secret.txt") << "s";
  // The link's own name lies inside the root while its target does not, so a check on the
  // unresolved path would accept it.
  fs::create_symlink(dir.path() / "secret.txt", res / "link.txt");
  const fs::path roots[] = {res};
  EXPECT_TRUE(app::path_in_scope(res / "locales" / "en.json", roots));
  // A file that does not exist can still be in scope; scope and existence are separate questions.
  EXPECT_TRUE(app::path_in_scope(res / "locales" / "missing.json", roots));
  EXPECT_TRUE(app::path_in_scope(res, roots));
  EXPECT_FALSE(app::path_in_scope(res / ".." / "secret.txt", roots));
  EXPECT_FALSE(app::path_in_scope(res / "link.txt", roots));  // a link out of the folder
  // "res-other" begins with the same letters as the root "res", so the comparison has to go by
  // whole path components and not by string prefix.
  EXPECT_FALSE(app::path_in_scope(dir.path() / "res-other" / "x", roots));
  EXPECT_FALSE(app::path_in_scope("", roots));
  // A root written with a trailing slash must match the same files as one without.
  const fs::path trailing[] = {res.string() + "/"};
  EXPECT_TRUE(app::path_in_scope(res / "locales" / "en.json", trailing));
}

TEST(Capability, WebScopeComparesOrigins) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://api.movra.ai/v1/sign", "https://api.movra.ai:443"},
      {"HTTPS://API.movra.ai:443", "https://api.movra.ai:443"},
      {"http://127.0.0.1:8309/v1/chat", "http://127.0.0.1:8309"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"https://api.movra.ai@evil.example/", std::nullopt},
      {"ftp://api.movra.ai/", std::nullopt},
      {"api.movra.ai/v1", std::nullopt},
      {"http://host:80a/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(app::origin_of(c.url), c.origin);
  }
  // A wildcard listen address is not one to connect to, so it is turned into loopback with the
  // port kept; an empty setting gives the default address.
  EXPECT_EQ(app::proxy_origin("0.0.0.0:9000"), "http://127.0.0.1:9000");
  EXPECT_EQ(app::proxy_origin(""), "http://127.0.0.1:8309");

  const app::WebScope scope{{"https://api.movra.ai:443", "http://127.0.0.1:8309"}};
  EXPECT_TRUE(app::url_in_scope("https://api.movra.ai/v1/catalog", scope));
  EXPECT_TRUE(app::url_in_scope("http://127.0.0.1:8309/v1/chat/completions", scope));
  // Same host as an entry in the scope but another port, so the origin differs.
  EXPECT_FALSE(app::url_in_scope("http://127.0.0.1:8399/api/shutdown", scope));  // management
  // The plain http form has another scheme and default port than the https entry, so it does not
  // match.
  EXPECT_FALSE(app::url_in_scope("http://api.movra.ai/v1/catalog", scope));
  EXPECT_EQ(app::url_not_allowed_error("http://x/"),
            "url not allowed on the configured scope: http://x/");
}

TEST(Capability, LinkPattern) {
  for (const char* url : {"https://movra.ai/docs", "http://x.y", "mailto:me@x.y", "tel:12345"})
    EXPECT_TRUE(app::link_may_open(url)) << url;
  for (const char* url : {"ftp://x.y/file", "file:///etc/passwd", "https://", "javascript:alert(1)",
                          "mailto:", "https:// x"})
    EXPECT_FALSE(app::link_may_open(url)) << url;
}

TEST(Capability, OwnPageIsTheApplicationSchemesMainHostOnly) {
  // Two paths count as the page, "/" and "/index.html", and a fragment after either, even an empty
  // one, does not change that. A query does, as "index.html?x=1" below shows.
  for (const char* uri : {"app://main/index.html", "app://main/", "app://main/index.html#/keys",
                          "app://main/#/settings", "app://main/index.html#"})
    EXPECT_TRUE(app::own_page_uri(uri)) << uri;
  // Other documents under the scheme are not the page: assets, bad escapes, other paths.
  for (const char* uri :
       {"app://main", "app://main.evil/", "app://main@evil/", "app://main:1/",
        "app://other/index.html", "http://127.0.0.1/app://main/", "about:blank",
        "data:text/html,app://main/", "", "app://main/%zz", "app://main/x%ZZ/y",
        "app://main/logo-static.svg", "app://main/index.html?x=1", "app://main/index.htm",
        "app://main//", "app://main/assets/index.js", "app://main/index.html/"})
    EXPECT_FALSE(app::own_page_uri(uri)) << uri;
}

TEST(Theme, StoredThemeDecidesWindowAndPage) {
  // The window's own darkness matters only when the stored value leaves the window unchanged. So
  // "dark" gives a dark page although the window says false, while "system" follows the window and
  // falls back to light when its state is unknown. A null or a number behaves like "system", and
  // an unknown name such as "sepia" reaches the page as it is with a light window.
  struct Case {
    json stored;
    app::WindowTheme window;
    std::optional<bool> window_dark;
    const char* page;
  } cases[] = {
      {"dark", app::WindowTheme::kDark, false, "dark"},
      {"light", app::WindowTheme::kLight, true, "light"},
      {"sepia", app::WindowTheme::kLight, true, "sepia"},
      {"system", app::WindowTheme::kUnchanged, true, "dark"},
      {"system", app::WindowTheme::kUnchanged, false, "light"},
      {"system", app::WindowTheme::kUnchanged, std::nullopt, "light"},
      {json(), app::WindowTheme::kUnchanged, true, "dark"},
      {7, app::WindowTheme::kUnchanged, std::nullopt, "light"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    const app::StartTheme t = app::start_theme(c.stored);
    EXPECT_EQ(t.window, c.window);
    EXPECT_EQ(app::effective_theme(t, c.window_dark), c.page);
  }
  // The theme is placed in the script as a quoted string: the double quote gets a backslash and
  // the U+2028 character becomes a six-character escape, while the apostrophe and the tag stay
  // unchanged.
  const std::string script = app::theme_script("a'b\"</script>\u2028");
  EXPECT_THAT(script, ::testing::HasSubstr(R"("a'b\"</script>\u2028")"));
}

}  // namespace
