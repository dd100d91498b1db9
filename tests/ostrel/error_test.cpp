/*
 * Pins how errors are built, worded and recognised. One test builds errors through the factory
 * functions and compares their user-facing text, and another checks the debug form and the lookups
 * that dig out a kind or an inner error. The last feeds device reply texts to from_device_error,
 * then reads the result back with kind_of, display_text and detail_of. The tests share no state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include "ostrel/error.hpp"

using namespace ostrel;

TEST(OstrelErrorTest, DisplayTexts) {
  struct Case {
    vz::Error error;
    const char* display;
  };
  // Display text can hold less than the error was given: internal_error drops its argument,
  // afc_error shows the message but not the code 8, and socket_error hides the cause.
  // PasswordProtected and DeviceLocked differ by one word, "device is locked" against "device
  // locked", so they are easy to swap by mistake.
  const Case cases[] = {
      {unexpected_response("missing Port in StartService response"),
       "unexpected response from device: missing Port in StartService response"},
      {internal_error("anything at all"), "internal error"},
      {make_error(OstrelError::PasswordProtected), "device is locked"},
      {make_error(OstrelError::DeviceLocked), "device locked"},
      {not_enough_bytes(3, 8), "not enough bytes, expected 8, got 3"},
      {buffer_too_small(10, 4), "buffer passed is too small - needs 10, got 4"},
      {afc_error(8, "Object not found"), "afc error: Object not found"},
      {unknown_error_type("Busy"), "unknown error `Busy` returned from device"},
      {usbmuxd_error(UsbmuxdError::ConnectionRefused), "device refused connection"},
      {usbmuxd_error(UsbmuxdError::MissingField, "DeviceID"),
       "request missing required field: DeviceID"},
      {heartbeat_error(HeartbeatError::SleepyTime), "device went to sleep"},
      {installation_proxy_error(InstallationProxyError::OperationFailed, "boom"),
       "installation proxy operation failed: boom"},
      {xpc_error(XpcError::HttpGoAway, "bye"), "go away packet received: bye"},
      {application_verification_failed("bad sig"), "Application verification failed: bad sig"},
      {make_error(OstrelError::Timeout), "Operation Timeout"},
      {socket_error(boost::asio::error::connection_refused), "device socket io failed"},
      {make_error(OstrelError::DeveloperModeNotEnabled), "Developer mode is not enabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_text(c.error), c.display);
}

TEST(OstrelErrorTest, DebugFormAndInnerErrors) {
  EXPECT_EQ(debug_text(unexpected_response("x")), "UnexpectedResponse(\"x\")");
  EXPECT_EQ(debug_text(make_error(OstrelError::Timeout)), "Timeout");
  EXPECT_EQ(debug_text(usbmuxd_error(UsbmuxdError::BadDevice)), "Usbmuxd(BadDevice)");
  // The debug form keeps argument order, got and then needed, while the display text of the same
  // error turns it round: "expected 8, got 3".
  EXPECT_EQ(debug_text(not_enough_bytes(3, 8)), "NotEnoughBytes(3, 8)");
  auto e = usbmuxd_error(UsbmuxdError::ConnectionRefused);
  EXPECT_EQ(inner_of<UsbmuxdError>(e), UsbmuxdError::ConnectionRefused);
  // Asking for an inner type the error does not carry yields an empty result, not a default value.
  EXPECT_FALSE(inner_of<HeartbeatError>(e));
  // Found through a cause chain too.
  auto wrapped = vz::Error(OstrelError::Timeout, "outer").wrap(OstrelError::Socket, "x");
  // The outermost kind wins: Timeout wrapped in Socket reports Socket.
  EXPECT_EQ(kind_of(wrapped), OstrelError::Socket);
  EXPECT_EQ(variant_name(OstrelError::ApplicationVerificationFailed), "ApplicationVerificationFailed");
  // Fixes the numeric value, so an enumerator added ahead of this one that shifts it fails here.
  EXPECT_EQ(static_cast<int>(OstrelError::ApplicationVerificationFailed), 45);
}

// Two phrases are found inside longer text, cancellation and developer mode. Plain codes must
// match exactly: "devicelocked" and "DeviceLocked " with its trailing space give no error.
TEST(OstrelErrorTest, DeviceErrorTextMapping) {
  struct Case {
    const char* text;
    const char* detailed;     // DetailedError, or nullptr
    const char* description;  // ErrorDescription, or nullptr
    // Empty when the text is not recognised; display is then null and must not be compared.
    std::optional<OstrelError> kind;
    const char* display;
  };
  // InternalError is the code that DetailedError can redirect: the device map phrase makes it
  // ImageNotMounted, while "disk full" leaves it InternalError. An ErrorDescription does not make
  // an unknown code such as "Busy" recognised.
  const Case cases[] = {
      {"xx NSDebugDescription=Canceled by user. yy", nullptr, nullptr, OstrelError::CanceledByUser, "canceled by user"},
      {"Install failed: Developer mode is not enabled. Sorry", nullptr, nullptr,
       OstrelError::DeveloperModeNotEnabled, "Developer mode is not enabled"},
      {"DeviceLocked", nullptr, nullptr, OstrelError::DeviceLocked, "device locked"},
      {"devicelocked", nullptr, nullptr, std::nullopt, nullptr},
      {"DeviceLocked ", nullptr, nullptr, std::nullopt, nullptr},
      {"GetProhibited", nullptr, nullptr, OstrelError::GetProhibited, "this request was prohibited"},
      {"InvalidHostID", nullptr, nullptr, OstrelError::InvalidHostID, "device does not have pairing file"},
      {"InternalError", "There is no matching entry in the device map for x", nullptr,
       OstrelError::ImageNotMounted, "image not mounted"},
      {"InternalError", "disk full", nullptr, OstrelError::InternalError, "internal error"},
      {"InternalError", nullptr, nullptr, OstrelError::InternalError, "internal error"},
      {"SessionInactive", nullptr, nullptr, OstrelError::SessionInactive, "no SSL session is active"},
      {"MalformedCommand", nullptr, nullptr, OstrelError::MalformedCommand, "malformed command"},
      {"UserDeniedPairing", nullptr, nullptr, OstrelError::UserDeniedPairing, "user denied pairing trust"},
      {"PasswordProtected", nullptr, nullptr, OstrelError::PasswordProtected, "device is locked"},
      {"UnsupportedWatchKey", nullptr, nullptr, OstrelError::UnsupportedWatchKey, "unsupported watch key"},
      {"PairingDialogResponsePending", nullptr, nullptr, OstrelError::PairingDialogResponsePending,
       "pairing trust dialog pending"},
      {"ApplicationVerificationFailed", nullptr, "bad signature", OstrelError::ApplicationVerificationFailed,
       "Application verification failed: bad signature"},
      {"ApplicationVerificationFailed", nullptr, nullptr, OstrelError::ApplicationVerificationFailed,
       "Application verification failed: No context"},
      {"Busy", nullptr, "Try later", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vz::PlistDict reply;
    reply.set("Error", c.text);
    // A null column leaves the key out altogether, so the row tests a missing key and not an empty
    // string.
    if (c.detailed) reply.set("DetailedError", c.detailed);
    if (c.description) reply.set("ErrorDescription", c.description);
    auto e = from_device_error(c.text, reply);
    // Must be fatal: a result for a row that expects none would otherwise reach the null display
    // below.
    ASSERT_EQ(e.has_value(), c.kind.has_value());
    if (!e) continue;
    EXPECT_EQ(kind_of(*e), c.kind);
    EXPECT_EQ(display_text(*e), c.display);
  }
  vz::PlistDict r;
  // The display text is just "internal error", so the fallback context can be seen only through
  // the detail.
  EXPECT_EQ(detail_of(*from_device_error("InternalError", r))->text, "No context");
}
