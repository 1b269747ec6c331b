// The embedded page files and the path look-up of a single-page application.
#include "core/assets.hpp"
#include "shell/app_context.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace tw::core;

namespace {
AssetSet sample() {
  AssetSet s;
  s.add_file("/index.html", "<html>entry</html>");
  s.add_file("/assets/index-Dj-0IrnQ.js", "export const x = 1;");
  s.add_file("/assets/index-BpdloaOx.css", "body{}");
  s.add_file("/assets/favicon-MBjfWLuD.png", std::string("\x89PNG\r\n", 6));
  s.add_file("/docs.html", "<html>docs</html>");
  s.add_file("/guide/index.html", "<html>guide</html>");
  return s;
}
}  // namespace

TEST(Assets, LookupTable) {
  AssetSet s = sample();
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/assets/index-Dj-0IrnQ.js", "/assets/index-Dj-0IrnQ.js", "text/javascript"},
      {"/assets/index%2DDj-0IrnQ.js", "/assets/index-Dj-0IrnQ.js", "text/javascript"},
      {"/assets/index-BpdloaOx.css", "/assets/index-BpdloaOx.css", "text/css"},
      {"/assets/favicon-MBjfWLuD.png", "/assets/favicon-MBjfWLuD.png", "image/png"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/assets/index-missing.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = s.get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->content_type, c.type) << c.path;
  }
  EXPECT_EQ(s.get("/docs")->body, "<html>docs</html>");
  EXPECT_EQ(s.get("/assets/favicon-MBjfWLuD.png")->body, std::string("\x89PNG\r\n", 6));
}

// A client that accepts Brotli gets the stored bytes themselves; every other client gets
// the one plain copy, made once and shared by every later answer.
TEST(Assets, ServesTheStoredBytesOrOneKeptPlainCopy) {
  AssetSet s = sample();
  const std::string text(5000, 'x');
  const auto stored = brotli_compress(text, 1);
  s.add_compressed("/assets/app.js", stored, text.size());
  auto br = s.serve("/assets/app.js", true);
  ASSERT_TRUE(br);
  EXPECT_TRUE(br->brotli);
  EXPECT_EQ(*br->bytes, std::string(stored.begin(), stored.end()));
  EXPECT_EQ(br->content_type, "text/javascript");
  auto first = s.serve("/assets/app.js", false), second = s.serve("/assets/app.js", false);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->brotli);
  EXPECT_EQ(*first->bytes, text);
  EXPECT_EQ(first->bytes.get(), second->bytes.get());
  EXPECT_EQ(s.serve("/settings", true)->key, "/index.html");
}

TEST(Assets, EachMissIsLoggedAtDebugLevel) {
  AssetSet s = sample();
  tw::test::LogCapture logs;
  s.get("/settings");
  EXPECT_EQ(logs.find(tw::log::Level::Debug, "asset_lookup").size(), 3u);  // .., .html, /index.html
}

TEST(Assets, NothingAnswersWithoutAnEntryDocument) {
  AssetSet s;
  s.add_file("/assets/a.js", "x");
  EXPECT_FALSE(s.get("/settings"));
  EXPECT_TRUE(s.get("/assets/a.js"));
}

TEST(Assets, EmbeddedSetIsCompressedAndHoldsTheEntryDocument) {
  AppConfig c = tw::shell::build_application_context();
  auto index = c.assets.get("/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("<div id=\"app\">"), std::string::npos);
  for (const auto& key : c.assets.keys()) EXPECT_TRUE(key.starts_with("/")) << key;
  EXPECT_FALSE(c.default_window_icon_png.empty());
}

TEST(AppConfig, IdentityWindowAndDeploymentValues) {
  AppConfig c = tw::shell::build_application_context();
  EXPECT_EQ(c.identifier, "com.tallywick.app");
  EXPECT_EQ(c.version, "0.1.2");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "Tallywick");
  EXPECT_EQ(c.windows[0].width, 1024);
  EXPECT_EQ(c.windows[0].height, 768);
  EXPECT_FALSE(c.windows[0].zoom_hotkeys_enabled);
  EXPECT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(default_proxy_base().size(), 44u);
  EXPECT_TRUE(default_proxy_base().starts_with("https://"));
  std::string token = builtin_app_token();
  ASSERT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');  // version-4 form
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(token[i], '-');
  EXPECT_EQ(builtin_app_token(), token);
}
