/*
 * Checks the helpers that mask account names and secrets, build and search coded errors, and
 * render replies for reports. There are two layers of hiding: DEBUG_SENSITIVE decides whether an
 * Apple ID or a reply is shown at all, while values under secret keys stay masked even when it is
 * set. Tests that depend on the variable fix it with ScopedEnv before calling anything, so the
 * surrounding environment does not change their result. The scan behind redact_secrets is also
 * compared with a regex version, on small texts only, and then run alone on long ones.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tandril/error.hpp"
#include "test_util.hpp"
#include "vz/http_client.hpp"

using namespace tandril;
using tandril_test::ScopedEnv;

TEST(MaskSensitive, MasksOnWholeCharacters) {
  ScopedEnv env("DEBUG_SENSITIVE", nullptr);
  // The part before the first @ is masked. Three or more characters keep the first and last, so
  // "john" gives "j***n"; one or two keep only the first, so "jo" gives "j***". The stars are
  // always three and do not tell the length. Without an @ nothing is shown. Characters count, not
  // bytes: the last row's name is six bytes but two characters, so its second one is hidden.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"john@example.com", "j***n@example.com"},
      {"jo@example.com", "j***@example.com"},
      {"j@example.com", "j***@example.com"},
      {"abc@x@y", "a***c@x@y"},
      {"no-at-sign", "***"},
      {"", "***"},
      {"@example.com", "***@example.com"},
      // Multi-byte first and last characters are kept whole.
      {"\xc3\xa9mile\xc3\xa9@x.fr", "\xc3\xa9***\xc3\xa9@x.fr"},
      {"\xe6\x97\xa5\xe6\x9c\xac@x.jp", "\xe6\x97\xa5***@x.jp"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_sensitive(c.in), c.out) << c.in;
}

TEST(MaskSensitive, DebugSensitiveShowsTheAppleId) {
  // Being set is enough, and an empty value counts as set.
  ScopedEnv env("DEBUG_SENSITIVE", "");
  EXPECT_EQ(mask_sensitive("john@example.com"), "john@example.com");
}

TEST(MaskSensitive, InvalidUtf8ValueCountsAsUnset) {
  // The byte 0xff cannot occur in valid UTF-8. Such a value leaves the masking on, so a garbled
  // setting does not expose the address.
  ScopedEnv env("DEBUG_SENSITIVE", "\xff");
  EXPECT_EQ(mask_sensitive("john@example.com"), "j***n@example.com");
}

TEST(SideloadErrorTest, DisplayAndDebugForms) {
  EXPECT_EQ(auth_error(-20101, "Wrong password").message(), "Auth error -20101: Wrong password");
  EXPECT_EQ(developer_error(7460, "limit").message(), "Developer error 7460: limit");
  EXPECT_EQ(invalid_bundle("no Info.plist").message(), "Invalid bundle: no Info.plist");
  EXPECT_EQ(plist_parse_error("bad").message(), "Plist parse error: bad");
  // The debug form names the kind and escapes quotes inside the message, unlike message(), which
  // is plain text.
  EXPECT_EQ(debug_form(auth_error(-5, "a \"b\"")), "AuthWithMessage(-5, \"a \\\"b\\\"\")");
  // Stands in for another library's error kind. The wrapper takes over the message and keeps the
  // original as its cause, so callers can still test for the original kind.
  enum class DeviceError { Lockdown };
  vz::Error device(DeviceError::Lockdown, "lockdown refused");
  vz::Error wrapped = ostrel_error(device);
  EXPECT_EQ(wrapped.message(), "lockdown refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->is(DeviceError::Lockdown));
}

TEST(SideloadErrorTest, CodeIsFoundAlongTheChain) {
  // Two layers of context lie over the coded error. The search must pass both and return the coded
  // error's own message, not the outer one, and it must not accept a code of a different kind.
  vz::Error e = wrap(wrap(auth_error(-21669, "Incorrect code"), "Trusted device 2FA rejected"), "outer");
  auto found = find_coded(e, SideloadError::AuthWithMessage);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, -21669);
  EXPECT_EQ(found->second, "Incorrect code");
  EXPECT_FALSE(find_coded(e, SideloadError::DeveloperError));
}

TEST(HttpErrorFormatter, OneLinePerCause) {
  enum class K { A };
  // Each error takes one line with its own line break, the last included, and an error without a
  // cause gets no "Caused by".
  vz::Error e = vz::Error(K::A, "outer", vz::Error(K::A, "middle", vz::Error(K::A, "inner")));
  EXPECT_EQ(vz::http::format_error_chain(e), "outer\nCaused by: middle\nCaused by: inner\n");
  EXPECT_EQ(HttpErrorFormatter{}(vz::Error(K::A, "alone")), "alone\n");
}

TEST(SecretMasking, SecretKeysStayMaskedWithDebugSensitive) {
  ScopedEnv env("DEBUG_SENSITIVE", "1");
  // adsid is not a secret key, so its value has to survive. That shows the masking goes by key and
  // does not simply blank every value.
  std::string xml =
      "<dict><key>sk</key><data>c2VjcmV0</data><key>adsid</key><string>000123</string>"
      "<key>GsIdmsToken</key><string>tok</string><key>ec</key><integer>0</integer></dict>";
  std::string shown = redact_secrets(xml);
  EXPECT_EQ(shown.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(shown.find(">tok<"), std::string::npos);
  EXPECT_NE(shown.find("000123"), std::string::npos);
  std::string json = R"({"token":"abc","adi_pb":"x==","message":"hello","et":12})";
  // A masked number becomes a quoted text, 12 to "***", so the result is still valid JSON.
  EXPECT_EQ(redact_secrets(json), R"({"token":"***","adi_pb":"***","message":"hello","et":"***"})");

  vz::PlistDict d;
  d.set("sk", vz::Plist::data("secret-bytes"));
  d.set("X-Apple-I-MD", "otp-value");
  d.set("adsid", "visible-id");
  // With the variable set the attachment shows its contents, yet the one-time password is still
  // hidden.
  std::string rendered = SensitivePlistAttachment{d}.display();
  EXPECT_EQ(rendered.find("otp-value"), std::string::npos);
  EXPECT_NE(rendered.find("visible-id"), std::string::npos);
}

// The masking as the earlier expression-based version did it, kept here to
// check the scan against on small texts.
std::string regex_redact(const std::string& s) {
  // Group 1 is everything up to the value, 2 the key, 4 the value and 5 the closing tag. The \3
  // makes the closing tag match the opening one, so a <string> closed by </integer> is no match
  // and stays as it is.
  static const std::regex xml(R"((<key>([^<]*)</key>\s*<(string|data|integer|real)>)([^<]*)(</\3>))");
  std::string out;
  size_t last = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), xml); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    // Copies the text between the last match and this one. The append after the loop adds the
    // tail, or the whole text when nothing matched.
    out.append(s, last, static_cast<size_t>(m.position(0)) - last);
    out += is_secret_key(m[2].str()) ? m[1].str() + "***" + m[5].str() : m[0].str();
    last = static_cast<size_t>(m.position(0) + m.length(0));
  }
  out.append(s, last, std::string::npos);
  // Runs over the output of the first pass. The value is a string with escapes or a number, and
  // the key may hold no backslash. An unterminated string or a lone minus sign does not match and
  // is left alone.
  static const std::regex json(R"rx(("([^"\\]*)"\s*:\s*)("(?:[^"\\]|\\.)*"|-?[0-9][0-9.eE+-]*))rx");
  std::string out2;
  last = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), json); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    out2.append(out, last, static_cast<size_t>(m.position(0)) - last);
    out2 += is_secret_key(m[2].str()) ? m[1].str() + "\"***\"" : m[0].str();
    last = static_cast<size_t>(m.position(0) + m.length(0));
  }
  out2.append(out, last, std::string::npos);
  return out2;
}

TEST(SecretMasking, LinearScanMasksLikeTheExpressionsDid) {
  // Inputs where a hand-written scan could part from the expressions: mismatched and nested tags,
  // empty values, escapes, missing commas. In the password text a backslash stands before a line
  // break, which the expression's dot does not match, so only the second password is a match.
  const std::string texts[] = {
      "<key>sk</key> \n\t<data>abc</data><key>x</key><string>keep</string>",
      "<key>t</key><string>a</integer><key>token</key><real>1.5</real>",
      "<key>sk<key>c</key><data>zz</data></key>",
      "<key>c</key><dict/><key>c</key><string></string>",
      R"({"token" : "a\"b", "x": -1.5e+3, "et":7, "c": "unterminated)",
      R"({"a\"b":"x","spd":"\u0041","M1":"","sk":-,"tk":"x\)",
      R"("t":"1" "t":2 "t"  :  "3")",
      "\"password\":\"p\\\nq\", \"password\":\"ok\"",
      "no secrets here",
      "",
  };
  for (const std::string& t : texts) EXPECT_EQ(redact_secrets(t), regex_redact(t)) << t;
}

TEST(SecretMasking, LongValuesAreMaskedWithoutDeepRecursion) {
  // 20,000 characters overflowed the expression engine's stack; a few
  // megabytes now cost a scan.
  for (size_t n : {size_t{20000}, size_t{4} << 20}) {
    const std::string value(n, 'v');
    std::string xml = "<key>GsIdmsToken</key><string>" + value + "</string><key>adsid</key><string>" + value + "</string>";
    std::string shown = redact_secrets(xml);
    EXPECT_EQ(shown, "<key>GsIdmsToken</key><string>***</string><key>adsid</key><string>" + value + "</string>");
    // The backslashes number n / 2, which is even for both sizes (10,000 for the smaller), so they
    // pair up as escapes and the closing quote still ends the value.
    std::string json = R"({"token":")" + value + R"(","escaped":")" + std::string(n / 2, '\\') + R"("})";
    EXPECT_TRUE(redact_secrets(json).starts_with(R"({"token":"***","escaped":"\\)"));
  }
}

TEST(SecretMasking, RepliesAreHiddenWithoutDebugSensitive) {
  ScopedEnv env("DEBUG_SENSITIVE", nullptr);
  vz::PlistDict d;
  d.set("adsid", "visible-id");
  // Without the variable even a harmless key is hidden: one fixed line replaces the whole reply.
  EXPECT_EQ(SensitivePlistAttachment{d}.display(), std::string(kSensitiveMaskLine) + "\n");
  EXPECT_EQ(ReplyTextAttachment{"{\"a\":1}"}.display(), std::string(kSensitiveMaskLine) + "\n");
  // An empty reply stays empty, with no mask line that would suggest hidden content.
  EXPECT_EQ(mask_reply(""), "");
  vz::Error e = attach(message("Failed"), ReplyTextAttachment{"secret reply"});
  std::string text = report_text(e);
  EXPECT_NE(text.find("Failed"), std::string::npos);
  EXPECT_EQ(text.find("secret reply"), std::string::npos);
}

// A reply of any shape renders to a bounded text; small ones as they always did.
TEST(SecretMasking, RenderedRepliesAreBoundedInDepthAndSize) {
  vz::PlistDict small;
  small.set("a", vz::PlistArray{vz::Plist(1), vz::Plist("x")});
  small.set("sk", vz::Plist::data("secret"));
  EXPECT_EQ(render_plist(vz::Plist(small)), "{\n  a: [\n    1,\n    \"x\"\n  ],\n  sk: \"***\"\n}");
  vz::Plist deep("leaf");
  // Wraps the leaf from the inside out, moving the old value into a new array each time, until 511
  // arrays surround it.
  for (int i = 0; i < 511; ++i) {
    vz::PlistArray a;
    a.push_back(std::move(deep));
    deep = vz::Plist(std::move(a));
  }
  // Three thousand deep values side by side: cutting the depth of each would not bound the total,
  // so the size limit has to act as well.
  vz::PlistArray many(3000, deep);
  struct Case {
    const char* name;
    vz::Plist value;
    const char* shows;
  } cases[] = {
      {"nested to the readers' limit", deep, "[...]"},
      {"deep many times", vz::Plist(many), "... (cut)"},
      {"a long text", vz::Plist(std::string(16 << 20, '"')), "... (cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = render_plist(c.value);
    // The limit is 64 KiB, 65,536 bytes, and the 16 to spare leave room for the nine characters of
    // "... (cut)".
    EXPECT_LE(shown.size(), (64u << 10) + 16);
    EXPECT_NE(shown.find(c.shows), std::string::npos);
  }
}
