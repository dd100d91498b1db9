// The package download against a streaming HTTPS host with a test CA:
// statuses, redirects, the size cap, stalls and what stays on disk.
#include <gtest/gtest.h>

#include "app/install/install.hpp"
#include "ipa_host.hpp"
#include "phones/phones_world.hpp"
#include "test_ca.hpp"
#include "vz/fs.hpp"

namespace phones_test {
namespace {

using fakes::ipa_host::IpaHost;
using fakes::ipa_host::Plan;

// Downloads through get into target_ and then looks at two paths: target_ for the finished package
// and part_ for the file that holds the bytes while they arrive. The job started in SetUp gives
// the download its id and receives its progress. Each test brings its own host, whose plan for a
// path decides the status, the length and where the body breaks off.
class Download : public PhonesWorld {
 protected:
  // The product's own limits, which a busy machine stays far within; the
  // stall case shortens the stall limit itself.
  double scale() const override { return 1.0; }
  void SetUp() override {
    PhonesWorld::SetUp();
    job_ = vzl::start_install_job(state_, vzl::InstallRequest{});
    target_ = dir_ / "data" / "ipas" / ("download-" + job_ + ".ipa");
    // Only the extension changes, from download-<id>.ipa to download-<id>.part. It has to match
    // the name download_ipa uses, or the checks that no part file is left would pass without
    // testing anything.
    part_ = target_;
    part_.replace_extension("part");
  }
  // An empty result means success, which is why the tests write ASSERT_FALSE(get(...)) for a
  // download that works. The defaults are the product's own size cap and stall limit.
  std::optional<vzl::DownloadFailure> get(const std::string& url, uint64_t max = vzl::kMaxIpaSize,
                                          std::chrono::seconds stall = vzl::DownloadOptions{}.stall) {
    vzl::DownloadOptions o;
    o.max_size = max;
    o.stall = stall;
    // The host's certificate comes from the test CA, so the TLS connection would not verify
    // without this anchor.
    o.extra_anchors = {fakes::apple::test_ca().ca_pem};
    return run(vzl::download_ipa(*state_, job_, url, target_, o));
  }
  float progress() { return vzl::job_by_id(*state_, job_)->progress; }
  std::string job_;
  std::filesystem::path target_, part_;
};

// Builds the body the host sends for a plan with a size, so a test can compare content and not
// just length.
std::string pattern(uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = IpaHost::pattern_byte(i);
  return s;
}

TEST_F(Download, StreamsTheBodyToTheTargetAndReplacesOldFiles) {
  IpaHost host([](const std::string&) { return Plan{.size = 3'000'000}; });
  std::filesystem::create_directories(target_.parent_path());
  // Both files are there beforehand: the finished download has to replace the target, and the part
  // file has to start over. Appending to "old part" would make the comparison with the pattern
  // fail.
  ASSERT_TRUE(vz::write_file_atomic(target_, "old"));
  ASSERT_TRUE(vz::write_file_atomic(part_, "old part"));
  auto failure = get(host.base_url() + "/app.ipa?token=secret");
  ASSERT_FALSE(failure) << failure->sentence;
  EXPECT_EQ(*vz::read_file(target_), pattern(3'000'000));
  EXPECT_FALSE(std::filesystem::exists(part_));
  EXPECT_FLOAT_EQ(progress(), 1.0f);
  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 1u);
  // HTTP header names ignore case, so they are compared in lower case. The cast is needed because
  // tolower is undefined for negative char values.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  bool agent = false;
  for (const auto& [k, v] : seen[0].headers) {
    EXPECT_NE(lower(k), "authorization");
    if (lower(k) == "user-agent") agent = v == "VeltoZozevadir/0.1.11";
  }
  EXPECT_TRUE(agent);
}

TEST_F(Download, WithoutALengthThereIsNoProgressAndAnEmptyBodyGivesAnEmptyFile) {
  IpaHost host([](const std::string& t) {
    return t == "/empty" ? Plan{.size = 0} : Plan{.size = 100'000, .send_length = false};
  });
  ASSERT_FALSE(get(host.base_url() + "/nolength"));
  EXPECT_EQ(std::filesystem::file_size(target_), 100'000u);
  // Without a length there is no total to measure against, so progress stays at 0 even after
  // success.
  EXPECT_EQ(progress(), 0.0f);
  // The target still holds the 100,000 bytes of the first download, so a size of 0 shows that an
  // empty body replaces them.
  ASSERT_FALSE(get(host.base_url() + "/empty"));
  EXPECT_EQ(std::filesystem::file_size(target_), 0u);
}

TEST_F(Download, StatusesDecideBetweenRetryAndFinal) {
  struct Case {
    int status;
    bool retryable;
    const char* sentence;
  } cases[] = {
      {404, false, "Velto did not hand over the app (the link may have expired), so press Install on iPhone in Velto again."},
      {429, true, "Zozevadir could not download the app from Velto, so check your internet connection and press Install again."},
      {503, true, "Zozevadir could not download the app from Velto, so check your internet connection and press Install again."},
  };
  for (const auto& c : cases) {
    // The error body "no" must not end up on disk as a package, which the two checks for files
    // below confirm.
    IpaHost host([&](const std::string&) { return Plan{.status = c.status, .reason = "X", .body = std::string("no")}; });
    auto f = get(host.base_url() + "/a.ipa");
    ASSERT_TRUE(f) << c.status;
    EXPECT_EQ(f->retryable, c.retryable) << c.status;
    EXPECT_EQ(f->sentence, c.sentence);
    EXPECT_FALSE(std::filesystem::exists(part_));
    EXPECT_FALSE(std::filesystem::exists(target_));
  }
}

TEST_F(Download, FollowsFourHttpsRedirectsAndNoMore) {
  std::string base;
  IpaHost host([&](const std::string& t) {
    // "/0" .. "/4" redirect to the next number; "/5" is the package.
    if (t == "/plain") return Plan{.status = 302, .reason = "Found", .headers = {{"Location", "http://127.0.0.1:1/x"}}, .body = std::string()};
    if (t == "/5") return Plan{.size = 10};
    // One digit is enough: "/1" gives hop 1 and a redirect to "/2". "/plain" has to be handled
    // before this, as its second character is not a digit.
    int hop = t[1] - '0';
    return Plan{.status = 302, .reason = "Found", .headers = {{"Location", "/" + std::to_string(hop + 1)}}, .body = std::string()};
  });
  ASSERT_FALSE(get(host.base_url() + "/1"));  // four redirects: /2 /3 /4 /5
  auto five = get(host.base_url() + "/0");    // five redirects
  ASSERT_TRUE(five);
  EXPECT_FALSE(five->retryable);
  // This redirect leads to plain http. Getting the sentence of the redirect limit shows that the
  // redirect itself was refused, not that a connection to it failed.
  auto plain = get(host.base_url() + "/plain");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->retryable);
  EXPECT_EQ(plain->sentence, five->sentence);
}

TEST_F(Download, TheSizeCapHoldsWithAndWithoutALength) {
  IpaHost host([](const std::string& t) {
    if (t == "/exact") return Plan{.size = 1000};
    if (t == "/over") return Plan{.size = 1001};
    if (t == "/over-nolength") return Plan{.size = 1001, .send_length = false};
    // Announces 2^31 + 1 bytes but has a body of 10, so it can be refused for the announced length
    // alone, here against the default cap.
    return Plan{.size = 10, .announced_length = uint64_t{2147483649}};
  });
  // The cap is inclusive: 1000 bytes pass a cap of 1000, and 1001 do not.
  ASSERT_FALSE(get(host.base_url() + "/exact", 1000));
  for (const char* path : {"/over", "/over-nolength"}) {
    auto f = get(host.base_url() + path, 1000);
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(f->sentence, "This app is too large for Zozevadir to install.");
    EXPECT_FALSE(f->retryable);
    EXPECT_FALSE(std::filesystem::exists(part_));
  }
  auto huge = get(host.base_url() + "/huge");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->sentence, "This app is too large for Zozevadir to install.");
}

TEST_F(Download, AStallOrADropIsRetryableAndLeavesNoPartFile) {
  IpaHost host([](const std::string& t) {
    if (t == "/drop") return Plan{.size = 500'000, .drop_after = uint64_t{200'000}};
    // The host pauses for 5 seconds after 200,000 bytes while the test allows 1, so the stall
    // limit ends the download with a partial file already begun.
    return Plan{.size = 500'000, .stall_after = uint64_t{200'000}, .stall = std::chrono::milliseconds(5000)};
  });
  for (const char* path : {"/stall", "/drop"}) {
    auto f = get(host.base_url() + path, vzl::kMaxIpaSize, std::chrono::seconds(1));
    ASSERT_TRUE(f) << path;
    EXPECT_TRUE(f->retryable);
    EXPECT_FALSE(std::filesystem::exists(part_));
    EXPECT_FALSE(std::filesystem::exists(target_));
  }
}

TEST(DownloadLog, AddressesAreLoggedWithoutQueryOrUser) {
  EXPECT_EQ(vzl::url_for_log("https://user:pw@cdn.velto.one/a/b.ipa?sig=abc&token=1#f"), "https://cdn.velto.one/a/b.ipa");
  EXPECT_TRUE(vzl::ipa_redirect_policy("https://a/b", 4));
  // The second argument counts redirects: the fourth is allowed and the fifth is not, the same
  // bound the host test meets with "/1" and "/0".
  EXPECT_FALSE(vzl::ipa_redirect_policy("https://a/b", 5));
  EXPECT_FALSE(vzl::ipa_redirect_policy("http://a/b", 1));
}

}  // namespace
}  // namespace phones_test
