/*
 * Pins the exact texts of the code signing errors, both the message for users and the debug form.
 * The first test runs a table of errors that wrap nothing; the second covers the I/O and plist
 * errors, which keep the underlying error as their cause.
 */
#include <gtest/gtest.h>

#include "sealtide/error.hpp"
#include "vz/plist.hpp"

using namespace sealtide::error;

TEST(CodeSignErrorTest, DisplayTexts) {
  struct Case {
    vz::Error e;
    const char* text;
    const char* debug;
  };
  // Each row gives the error, its message and its debug text. The debug form quotes strings but
  // leaves numbers bare, and a changed word in either text fails the row.
  Case cases[] = {
      {missing_info_plist("/b/Info.plist"), "bundle is missing Info.plist: /b/Info.plist",
       "MissingInfoPlist(\"/b/Info.plist\")"},
      {missing_info_string("CFBundleExecutable"), "Info.plist is missing string key CFBundleExecutable",
       "MissingInfoString(\"CFBundleExecutable\")"},
      {invalid_bundle_path("a/b"), "invalid UTF-8 path inside bundle: a/b", "InvalidBundlePath(\"a/b\")"},
      {argument_error("x"), "argument error: x", "Argument(\"x\")"},
      {macho_error(kMemoryPath, "code limit 9 exceeds Mach-O length 8"),
       "Mach-O error in <memory>: code limit 9 exceeds Mach-O length 8",
       "MachO { path: \"<memory>\", message: \"code limit 9 exceeds Mach-O length 8\" }"},
      {needs_code_signature_allocation("/x", 1234),
       "Mach-O in /x has no safe header padding for a new LC_CODE_SIGNATURE load command; requested signature "
       "reservation is 1234 bytes",
       "NeedsCodeSignatureAllocation { path: \"/x\", signature_len: 1234 }"},
      {unsupported_entitlement("$.a.b"), "unsupported entitlement value for key $.a.b",
       "UnsupportedEntitlement(\"$.a.b\")"},
      {cms_error("boom"), "CMS signing error: boom", "Cms(\"boom\")"},
      {provisioning_profile_error("bad"), "provisioning profile error: bad", "ProvisioningProfile(\"bad\")"},
      {signature_too_large(20008, 16384), "CMS signature blob is 20008 bytes, exceeding the 16384 byte reservation",
       "SignatureTooLarge { actual: 20008, reserved: 16384 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(debug_string(c.e), c.debug);
    // These errors start a chain of their own, so there must be no cause to follow.
    EXPECT_EQ(c.e.cause(), nullptr) << c.text;
  }
}

TEST(CodeSignErrorTest, IoAndPlistCarryTheirCause) {
  vz::Error io = io_errno("/bundle/Info.plist", ENOENT);
  EXPECT_EQ(io.message(), "I/O error for /bundle/Info.plist: No such file or directory (os error 2)");
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->message(), "No such file or directory (os error 2)");
  // The errno value stays available as a number, so callers need not parse the text.
  EXPECT_EQ(fields(io)->source.value(), ENOENT);
  EXPECT_EQ(io.find_kind<CodeSignError>(), CodeSignError::Io);

  vz::Error pl = plist_error(vz::Error(vz::PlistError::Parse, "not a plist"));
  EXPECT_EQ(pl.message(), "plist error: not a plist");
  ASSERT_NE(pl.cause(), nullptr);
  // The outer error adds only the prefix "plist error: "; the kind of the inner error can still be
  // tested through the cause.
  EXPECT_TRUE(pl.cause()->is(vz::PlistError::Parse));
}
