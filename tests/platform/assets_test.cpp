/*
 * Checks how a request path becomes a served asset, using a small table of test pages and the
 * table embedded in the program. Most tests call serve_asset with a table and a path, then look at
 * the resolved path, content type, body and optional content security policy. Script hashes are
 * recomputed here from the served bytes, so table, bytes and policy have to agree. Content type
 * detection and damaged data get inputs written inline.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "platform/assets.hpp"
#include "vz/fs.hpp"

namespace vz::platform {
const AssetTable& test_page_assets();
}

using namespace vz::platform;

namespace {

// The name is joined with a slash, so it may hold a folder, as in "docs/index.html", but needs no
// leading slash.
std::string page_file(const std::string& name) {
  return vz::read_file(std::string(VZ_TEST_PAGE_DIR) + "/" + name).value();
}

// Builds a script source as a policy spells it. The 32 digest bytes encode to 44 base64
// characters; with 8 characters before them and the closing quote that makes 53, the length
// checked below.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, d, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), len) + "'";
}

}  // namespace

TEST(Assets, PathFallbackAndContentTypes) {
  const auto& t = test_page_assets();
  struct Case {
    std::string request, served, type;
    bool policy;
  };
  // An unknown path ends at the index page instead of an error, even one that looks like a
  // picture. Percent escapes are decoded before the lookup: %61 is "a", so "/d%61ta.txt" finds
  // "/data.txt".
  const Case cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/no/such/file.png", "/index.html", "text/html", true},
      {"/style.css", "/style.css", "text/css", false},
      {"/style.css/", "/style.css", "text/css", false},
      {"/page.js", "/page.js", "text/javascript", false},
      {"/data.txt", "/data.txt", "text/plain", false},
      {"/d%61ta.txt", "/data.txt", "text/plain", false},
      {"/docs", "/docs/index.html", "text/html", true},
      {"/docs/", "/docs/index.html", "text/html", true},
      {"/%ff", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    auto s = serve_asset(t, c.request);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(s) << c.request;
    EXPECT_EQ(s->path, c.served) << c.request;
    EXPECT_EQ(s->content_type, c.type) << c.request;
    EXPECT_EQ(s->content_security_policy.has_value(), c.policy) << c.request;
  }
}

TEST(Assets, ServedBytesAreTheFilesAndHashesMatchThem) {
  const auto& t = test_page_assets();
  for (std::string name : {"index.html", "early.js", "page.js", "style.css", "docs/index.html"}) {
    auto s = serve_asset(t, "/" + name);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, page_file(name)) << name;
  }
  // One hash per script, over exactly what is served, in the table's order.
  std::vector<std::string> expected;
  for (const auto& e : t.entries) {
    std::string p(e.path);
    if (p.ends_with(".js") || p.ends_with(".mjs")) expected.push_back(sha256_source(serve_asset(t, p)->body));
  }
  // Guards expected[0] and expected[1] in the policy check below.
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_EQ(t.script_hashes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(t.script_hashes[i], expected[i]);
    EXPECT_EQ(t.script_hashes[i].size(), 53u);
  }
  auto policy = *serve_asset(t, "/")->content_security_policy;
  EXPECT_EQ(policy, "default-src 'self'; script-src 'self' " + expected[0] + " " + expected[1] +
                        "; style-src 'self'; img-src 'self' data:; connect-src 'none'");
}

TEST(Assets, ContentTypeFromSignatureFirst) {
  // The explicit length keeps the zero bytes; without it the string would end after "wOF2".
  EXPECT_EQ(content_type_for("/fonts/x.woff2", std::string("wOF2\0\1\0\0", 8)), "application/font-woff");
  EXPECT_EQ(content_type_for("/a.bin", std::string("wOF2")), "application/font-woff");
  EXPECT_EQ(content_type_for("/a.svg", "<svg/>"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.ico", "xx"), "image/vnd.microsoft.icon");
  EXPECT_EQ(content_type_for("/a.json", "{}"), "application/json");
  EXPECT_EQ(content_type_for("/a.mjs", ""), "text/javascript");
  EXPECT_EQ(content_type_for("/noext", "abc"), "application/octet-stream");
  // A dot that begins the name starts no extension, so this gets the generic type just as "/noext"
  // does.
  EXPECT_EQ(content_type_for("/.js", "abc"), "application/octet-stream");
}

TEST(Assets, DamagedStreamIsNotServed) {
  // The path is found, so the failure has to come from the stored bytes, which are no Brotli
  // stream.
  static const AssetEntry entries[] = {{"/index.html", "not brotli at all", 10}};
  AssetTable t{entries, {}};
  EXPECT_FALSE(serve_asset(t, "/"));
  EXPECT_FALSE(brotli_decompress("\x01\x02", 2));
}

TEST(Assets, ThePageOfTheProgram) {
  const auto& t = embedded_assets();
  auto page = serve_asset(t, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->path, "/index.html");
  size_t scripts = 0;
  for (const auto& e : t.entries) {
    std::string p(e.path);
    if (p.ends_with(".js") || p.ends_with(".mjs")) ++scripts;
    auto served = serve_asset(t, p);
    ASSERT_TRUE(served) << p;
    // The unpacked length has to equal the size recorded in the table.
    EXPECT_EQ(served->body.size(), e.size) << p;
    EXPECT_EQ(served->content_security_policy.has_value(), p.ends_with(".html")) << p;
  }
  EXPECT_GT(scripts, 0u);
  EXPECT_EQ(t.script_hashes.size(), scripts);
  // The font is checked only if the table has it; the script and style sheet below are required.
  if (auto font = find_asset(t, "/fonts/inter-latin-wght.woff2")) {
    EXPECT_EQ(serve_asset(t, font->path)->content_type, "application/font-woff");
  }
  EXPECT_EQ(serve_asset(t, "/app.js")->content_type, "text/javascript");
  EXPECT_EQ(serve_asset(t, "/style.css")->content_type, "text/css");
}
