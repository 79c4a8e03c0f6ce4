// The embedded web content: exactly the three built files, each with the
// content type of its extension, and 404 for anything else.
#include "content.hpp"

#include <gtest/gtest.h>

namespace ramparo {
namespace {

TEST(Content, ServesTheThreeBuiltFilesDecompressed) {
  auto assets = embedded_assets();
  // The count is fixed here because the loop below only looks at entries the table holds, so a
  // missing file would otherwise show up only in the tallies.
  ASSERT_EQ(assets.size(), 3u);
  int html = 0, js = 0, css = 0;
  for (const EmbeddedAsset& asset : assets) {
    ContentResponse r = serve_content(asset.path);
    EXPECT_EQ(r.status, 200) << asset.path;
    EXPECT_EQ(r.body.size(), asset.original_size);
    // Strictly smaller than the original, so together with the body size check above this shows
    // that serving expanded the stored bytes.
    EXPECT_LT(asset.size, asset.original_size) << "stored compressed";
    std::string_view path = asset.path;
    if (path == "/index.html") {
      ++html;
      EXPECT_EQ(r.content_type, "text/html");
      EXPECT_NE(r.body.find("<div id=\"root\"></div>"), std::string::npos);
    } else if (path.starts_with("/assets/") && path.ends_with(".js")) {
      ++js;
      EXPECT_EQ(r.content_type, "text/javascript");
    } else if (path.starts_with("/assets/") && path.ends_with(".css")) {
      ++css;
      EXPECT_EQ(r.content_type, "text/css");
    }
  }
  // A path that fits none of the three branches is not counted and leaves the sum short. With one
  // page and one script, a sum of 3 also fixes the stylesheets at one.
  EXPECT_EQ(html + js + css, 3);
  EXPECT_EQ(html, 1);
  EXPECT_EQ(js, 1);
}

TEST(Content, PageNamesItsScriptAndStylesheetByAbsolutePath) {
  std::string page = serve_content("/index.html").body;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path == "/index.html") continue;
    // The quotes are part of the search, so the path must be a whole quoted value: "./assets/x.js"
    // would not match "/assets/x.js".
    EXPECT_NE(page.find("\"" + std::string(asset.path) + "\""), std::string::npos) << asset.path;
  }
}

TEST(Content, AnythingElseIsNotFound) {
  // Lookup is by exact path: the root has no default page, and case, doubled slashes, a trailing
  // slash and ".." are not normalised to a served name.
  for (const char* path :
       {"/", "", "/index.htm", "/assets/", "/assets", "/favicon.ico", "/../index.html",
        "//index.html", "/INDEX.HTML", "/index.html/", "/src/main.tsx"}) {
    ContentResponse r = serve_content(path);
    EXPECT_EQ(r.status, 404) << path;
  }
}

}  // namespace
}  // namespace ramparo
