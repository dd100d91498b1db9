/*
 * Runs the program's page commands against a fake shell and a temporary data folder, and checks
 * both the answer the page gets and what changed behind it. Most tests use `ShellFixture::call`,
 * which passes one invocation to the dispatcher, runs the io_context until it is out of work and
 * returns the responder, so async commands have finished by the time the answer is read. Argument
 * decoding, the text helpers and the async path are also called directly with small tables. Steps
 * inside one test build on the same fixture, so their order matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <boost/asio/io_context.hpp>

#include "app/commands.hpp"
#include "app/installs.hpp"
#include "app/settings.hpp"
#include "shell_fixture.hpp"
#include "test_dir.hpp"
#include "vz/fs.hpp"

using namespace velto_zozevadir_lib;
using namespace vz::platform;
using vz::Json;
using vz::platform::testing::FakeShell;
using vz::platform::testing::RecordingResponder;

using Fixture = ShellFixture;

// A command added to the program's table must be added to `known` as well, or the first
// expectation in the loop fails.
TEST(CommandTable, NamesAreExactAndFromTheProgramsList) {
  const std::set<std::string> known = {
      "get_state", "hide_window", "set_status_line", "stop_retrying_sign_in", "set_start_with_computer",
      "set_auto_update", "install_iphone_support", "cancel_connect", "open_link", "forget_install",
      "cancel_sign_in", "send_code_to_devices", "send_code_by_sms", "submit_code", "third_party_licenses",
      "sign_in", "sign_out", "list_certificates", "revoke_certificate", "pair_device", "reinstall",
      "install_velto_app", "install_app", "connect_velto", "unlink_velto"};
  std::set<std::string> seen;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(known.count(std::string(c.name))) << c.name;
    EXPECT_TRUE(seen.insert(std::string(c.name)).second) << c.name;
    // The two handlers, seen as booleans, must differ: a command with both set, or with neither,
    // fails here.
    EXPECT_NE(bool(c.sync), bool(c.async)) << c.name;
  }
  Fixture f;
  // Lookup is by the exact bytes: other case, a trailing space, an empty name and a mere prefix
  // all miss. `handled` starts as true so that the false has to come from the dispatcher, which
  // leaves the responder unanswered for a name it does not know.
  for (std::string name : {"Hide_window", "hide_window ", "HIDE_WINDOW", "", "hide"}) {
    bool handled = true;
    auto r = f.call(name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(r->settled()) << name;
  }
  bool handled = false;
  f.call("hide_window", Json::object(), &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(unknown_command_text("nope"), "Zozevadir does not know the command \"nope\".");
}

TEST(CommandTable, ArgumentDecoding) {
  const ArgSpec phone[] = {{"phoneId", ArgKind::PhoneId}};
  struct Case {
    Json args;
    std::optional<uint32_t> id;
  };
  // The accepted range is that of uint32_t. 4294967295 is the last value that fits; 4294967296
  // must be refused, where a plain cast would wrap it to 0 and pick another phone. 5.0 is refused
  // too, since JSON holds it as a floating-point number although its value is whole.
  const Case ids[] = {
      {{{"phoneId", 0}}, 0u},
      {{{"phoneId", 4294967295u}}, 4294967295u},
      {{{"phoneId", -1}}, std::nullopt},
      {{{"phoneId", 4294967296ull}}, std::nullopt},
      {{{"phoneId", "5"}}, std::nullopt},
      {{{"phoneId", 5.0}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : ids) {
    auto r = decode_args("send_code_by_sms", phone, c.args);
    // This has to stop the test on a mismatch, because the lines after it read the value or the
    // error according to `r`.
    ASSERT_EQ(r.ok(), c.id.has_value()) << c.args.dump();
    if (r) EXPECT_EQ(r->phone_id(0), *c.id);
    else EXPECT_NE(r.error().message().find("send_code_by_sms"), std::string::npos);
  }
  auto bad = decode_args("send_code_by_sms", phone, {{"phoneId", "5"}});
  EXPECT_EQ(bad.error().message(),
            "Zozevadir could not run send_code_by_sms: its argument \"phoneId\" must be a whole number from 0 to "
            "4294967295.");

  // For optional text a missing key and an explicit null mean the same, no value, while a value of
  // the wrong type is still an error.
  const ArgSpec optional[] = {{"udid", ArgKind::OptionalText}};
  EXPECT_EQ(decode_args("install_velto_app", optional, Json::object())->optional_text(0), std::nullopt);
  EXPECT_EQ(decode_args("install_velto_app", optional, {{"udid", nullptr}})->optional_text(0), std::nullopt);
  EXPECT_EQ(decode_args("install_velto_app", optional, {{"udid", "U1"}})->optional_text(0), "U1");
  EXPECT_FALSE(decode_args("install_velto_app", optional, {{"udid", 5}}));

  const ArgSpec two[] = {{"bundleId", ArgKind::Text}, {"on", ArgKind::Flag}};
  EXPECT_EQ(decode_args("x", two, {{"bundleId", "b"}}).error().message(),
            "Zozevadir could not run x: its argument \"on\" is missing.");
  EXPECT_EQ(decode_args("x", two, {{"bundleId", 1}, {"on", true}}).error().message(),
            "Zozevadir could not run x: its argument \"bundleId\" must be a text.");
  EXPECT_EQ(decode_args("x", two, {{"bundleId", "b"}, {"on", "true"}}).error().message(),
            "Zozevadir could not run x: its argument \"on\" must be true or false.");
  // An argument that is not an object leaves every key missing.
  EXPECT_FALSE(decode_args("x", two, Json::array()));

  // Through the dispatcher: the body does not run on an argument error.
  Fixture f;
  // With the opener set to work, the empty `opened` list below is owed to the argument error, not
  // to a failing browser.
  f.shell.url_opener.fail = false;
  auto r = f.call("open_link", {{"href", "x"}});
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->value(), "Zozevadir could not run open_link: its argument \"url\" is missing.");
  EXPECT_TRUE(f.shell.url_opener.opened.empty());
}

TEST(CommandTable, AsyncCommandsRunAsTasks) {
  Fixture f;
  // The empty handler before the lambda leaves the sync side unset; the lambda returns a Task,
  // which makes this an async command.
  std::vector<Command> table = {
      {"echo_later", {{"text", ArgKind::Text}}, true, {},
       [](AppHandle, Args a) -> vz::Task<CommandResult> { co_return Json(a.text(0) + "!"); }},
  };
  // Dispatches by hand instead of through the fixture, whose `call` runs the io_context itself and
  // would hide whether the answer came too early. The restart is needed because a context that ran
  // out of work stays stopped, and the next `run` would return at once. Passing false drops the
  // state for good, so that call has to come last.
  auto call = [&](Json args, bool with_state = true) {
    auto r = std::make_shared<RecordingResponder>();
    Invocation inv{"echo_later", std::move(args), r};
    if (!with_state) f.app.state.reset();
    EXPECT_TRUE(dispatch(table, f.app, inv));
    EXPECT_FALSE(r->settled());  // nothing ran on the caller's thread
    f.io.run();
    f.io.restart();
    return r;
  };
  auto ok = call({{"text", "hi"}});
  EXPECT_TRUE(ok->ok());
  EXPECT_EQ(ok->value(), "hi!");
  auto bad = call({{"text", 1}});
  EXPECT_FALSE(bad->ok());
  auto early = call({{"text", "hi"}}, false);
  EXPECT_EQ(early->value(), std::string(kStillStarting));
  // The missing state must end the command with one answer; running the body as well would settle
  // the responder a second time.
  EXPECT_EQ(early->times, 1);
}

TEST(CommandTable, StateCommandsWaitForTheState) {
  Fixture f;
  f.app.state.reset();
  auto r = f.call("cancel_connect", Json::object());
  EXPECT_EQ(r->value(), std::string(kStillStarting));
  // Commands without the state still run.
  EXPECT_TRUE(f.call("hide_window", Json::object())->ok());
}

TEST(TextHelpers, SameUdidAndDigitsOnly) {
  const std::string id40 = "00008030a1b2c3d4e5f60718293a4b5c6d7e8f90";
  struct Case {
    std::string a, b;
    bool same;
  };
  // Dashes and ASCII case do not count, so "0000-8030-a1b2" equals "00008030A1B2". An empty id
  // matches nothing, not even another empty one, so two unknown devices are not taken for the same
  // phone. The last pair is é and É in UTF-8: case is not folded outside ASCII.
  const Case cases[] = {
      {id40, id40, true},
      {id40, "00008030-A1B2C3D4E5F60718293A4B5C6D7E8F90", true},
      {"0000-8030-a1b2", "00008030A1B2", true},
      {"", "", false},
      {"", "ABC", false},
      {"abc", "", false},
      {"abc", "abd", false},
      {"\xC3\xA9", "\xC3\x89", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_udid(c.a, c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(digits_only("12 34-56"), "123456");
  EXPECT_EQ(digits_only("\xEF\xBC\x91\xEF\xBC\x92" "3a4"), "34");  // full-width digits are dropped
  EXPECT_EQ(digits_only(""), "");
}

TEST(WindowCommands, StatusLineTooltip) {
  struct Case {
    std::string line, tooltip;
  };
  const std::string l103(103, 'x'), l104(104, 'x');
  // Control characters, U+0085 among them, are dropped without a space in their place, and a line
  // that is blank after trimming gives the bare program name. The prefix "Velto Zozevadir: " is 17
  // characters, so a line of 103 makes 120 in all; one of 104 is cut to 102 and an ellipsis, which
  // is 103 again. The literal is split after \x85 because the d would otherwise be read as another
  // hex digit.
  const Case cases[] = {
      {"", "Velto Zozevadir"},
      {"   \t ", "Velto Zozevadir"},
      {"Installing", "Velto Zozevadir: Installing"},
      {"  a\tb\nc\xC2\x85" "d  ", "Velto Zozevadir: abcd"},
      {l103, "Velto Zozevadir: " + l103},
      {l104, "Velto Zozevadir: " + std::string(102, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_tooltip(c.line), c.tooltip) << c.line;

  Fixture f;
  EXPECT_EQ(f.call("set_status_line", {{"line", "x"}})->value(), nullptr);  // no tray: nothing
  ASSERT_TRUE(f.shell.build_tray("main", "Velto Zozevadir", {}));
  EXPECT_TRUE(f.call("set_status_line", {{"line", "Signing"}})->ok());
  EXPECT_EQ(f.shell.tray_icon->tooltip, "Velto Zozevadir: Signing");

  f.shell.main->visible = true;
  EXPECT_EQ(f.call("hide_window", Json::object())->value(), nullptr);
  EXPECT_FALSE(f.shell.main->visible);
}

TEST(WindowCommands, OpenLinkOnlyFromTheList) {
  Fixture f;
  const std::string guide = "https://developer.apple.com/documentation/xcode/enabling-developer-mode-on-a-device";
  EXPECT_TRUE(f.call("open_link", {{"url", guide}})->ok());
  // The address is compared as text: a trailing slash or an upper-case scheme is enough for a
  // refusal, although a browser would treat the scheme the same.
  for (std::string url : std::vector<std::string>{guide + "/", "HTTPS://developer.apple.com/documentation/xcode/enabling-developer-mode-on-a-device",
                          std::string("https://example.com/"), std::string("file:///etc/passwd")}) {
    auto r = f.call("open_link", {{"url", url}});
    EXPECT_EQ(r->value(), "Zozevadir does not open that link.") << url;
  }
  EXPECT_EQ(f.shell.url_opener.opened, std::vector<std::string>{guide});
  f.shell.url_opener.fail = true;
  EXPECT_EQ(f.call("open_link", {{"url", guide}})->value(), "Zozevadir could not open your browser.");
  // The length of the list and its sixth entry are fixed here, so a change to either needs a
  // change in this test.
  EXPECT_EQ(link_allow_list().size(), 8u);
  // Help pages are the service's own or the system makers' documentation,
  // never a person's page on a code host.
  for (auto link : link_allow_list()) {
    EXPECT_EQ(link.find("github."), std::string_view::npos) << link;
    EXPECT_EQ(link.find("gitlab."), std::string_view::npos) << link;
  }
  EXPECT_EQ(link_allow_list()[5], "https://velto.app/help/wifi");
}

TEST(SettingCommands, StartWithComputer) {
  Fixture f;
  // Off while already off: only asked, not touched.
  EXPECT_TRUE(f.call("set_start_with_computer", {{"on", false}})->ok());
  EXPECT_EQ(f.shell.login.calls, std::vector<std::string>{"is_enabled"});
  // The choice is saved even when the login facility already agrees and is left alone.
  EXPECT_EQ(Settings::load(f.dir.path).startWithComputer, false);
  // On while the facility cannot tell: enabled.
  f.shell.login.readable = false;
  f.shell.login.calls.clear();
  EXPECT_TRUE(f.call("set_start_with_computer", {{"on", true}})->ok());
  EXPECT_EQ(f.shell.login.calls, (std::vector<std::string>{"is_enabled", "enable"}));
  // Off while it cannot tell: nothing to do.
  f.shell.login.calls.clear();
  EXPECT_TRUE(f.call("set_start_with_computer", {{"on", false}})->ok());
  EXPECT_EQ(f.shell.login.calls, std::vector<std::string>{"is_enabled"});
  // A failing facility is only logged.
  f.shell.login.readable = true;
  // The entry is put back to off so that turning it on has work to do and meets the failure.
  f.shell.login.enabled = false;
  f.shell.login.fail = true;
  EXPECT_TRUE(f.call("set_start_with_computer", {{"on", true}})->ok());
}

TEST(SettingCommands, UnsavedSettingIsRejected) {
  TestDir other;
  boost::asio::io_context io;
  FakeShell shell;
  // The data folder is a file: nothing can be saved into it.
  std::ofstream(other / "file") << "x";
  // The handle is built by hand because the fixture would load its state from a folder that can be
  // written.
  AppHandle app{shell, AppState::load(other / "file", io.get_executor()), io.get_executor()};
  for (std::string name : {"set_start_with_computer", "set_auto_update"}) {
    auto r = std::make_shared<RecordingResponder>();
    Invocation inv{name, {{"on", true}}, r};
    ASSERT_TRUE(invoke_handler(app, inv));
    // The io_context is not run in this test, so both commands must have answered before
    // `invoke_handler` returned.
    EXPECT_EQ(r->value(), "Zozevadir could not save that setting.") << name;
  }
  // The setting is saved before the login facility is touched; otherwise a failed save could leave
  // the computer starting a program whose settings say otherwise.
  EXPECT_TRUE(shell.login.calls.empty());
}

TEST(SettingCommands, AutoUpdateAndFixedAnswers) {
  Fixture f;
  EXPECT_TRUE(f.call("set_auto_update", {{"on", false}})->ok());
  EXPECT_EQ(Settings::load(f.dir.path).autoUpdate, false);
  EXPECT_TRUE(f.call("set_auto_update", {{"on", true}})->ok());
  EXPECT_EQ(Settings::load(f.dir.path).autoUpdate, true);

  auto support = f.call("install_iphone_support", Json::object());
  EXPECT_FALSE(support->ok());
  EXPECT_EQ(support->value(), "This is only needed on Windows.");

  auto licence = f.call("third_party_licenses", Json::object());
  ASSERT_TRUE(licence->value().is_string());
  auto text = licence->value().get<std::string>();
  EXPECT_NE(text.find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
  EXPECT_NE(text.find("Version 2.1, February 1999"), std::string::npos);
  // The phrases above stand near the head of the licence; the size catches a text that was cut off
  // after them.
  EXPECT_GT(text.size(), 26000u);

  // Starts from a link with a code and a message, so that cancelling has to clear both and not
  // only reset the state word.
  f.app.state->pending_link.set(PendingLink{"CODE", "waiting", "pending"});
  EXPECT_TRUE(f.call("cancel_connect", Json::object())->ok());
  auto link = f.app.state->pending_link.copy();
  EXPECT_FALSE(link.code);
  EXPECT_FALSE(link.message);
  EXPECT_EQ(link.state, "idle");
}

TEST(SignInCommands, StopRetrying) {
  Fixture f;
  SignInStatus retrying;
  retrying.state = "signingIn";
  retrying.message = "Couldn't reach Apple, trying again";
  retrying.phoneNumbers = {{1, "+1 •••"}};
  set_sign_in_status(*f.app.state, retrying);
  EXPECT_TRUE(f.call("stop_retrying_sign_in", Json::object())->ok());
  auto s = sign_in_status(*f.app.state);
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.email, "");
  EXPECT_EQ(s.message, "Zozevadir could not reach Apple, so check this computer's internet connection and try again.");
  EXPECT_TRUE(s.phoneNumbers.empty());

  // The message resembles the one above but the state is signedIn: a late press of the stop button
  // must not undo a finished sign-in, so the whole status has to come back unchanged.
  SignInStatus signed_in;
  signed_in.state = "signedIn";
  signed_in.email = "a@b.c";
  signed_in.message = "Couldn't reach Apple";
  set_sign_in_status(*f.app.state, signed_in);
  EXPECT_TRUE(f.call("stop_retrying_sign_in", Json::object())->ok());
  EXPECT_EQ(sign_in_status(*f.app.state), signed_in);
}

TEST(InstallCommands, ForgetInstallKeepsASharedPackage) {
  Fixture f;
  auto ipas = f.dir.path / "ipas";
  std::filesystem::create_directories(ipas);
  std::ofstream(ipas / "shared.ipa") << "x";
  std::ofstream(ipas / "own.ipa") << "y";
  auto record = [&](std::string bundle, std::string udid, std::filesystem::path ipa) {
    InstallRecord r;
    r.bundleId = bundle;
    r.udid = udid;
    r.ipaPath = ipa.string();
    return r;
  };
  // Three records over two files: two phones share shared.ipa, and own.ipa has a single user. A
  // record is found by bundle and phone together, so forgetting b.one on P1 leaves both b.one on
  // P2 and b.two on P1. A package is deleted only with the last record that points to it.
  f.app.state->install_records.set({record("b.one", "P1", ipas / "shared.ipa"),
                                    record("b.one", "P2", ipas / "shared.ipa"),
                                    record("b.two", "P1", ipas / "own.ipa")});
  EXPECT_TRUE(f.call("forget_install", {{"bundleId", "b.one"}, {"udid", "P1"}})->ok());
  EXPECT_TRUE(std::filesystem::exists(ipas / "shared.ipa"));
  EXPECT_EQ(f.app.state->install_records.copy().size(), 2u);

  EXPECT_TRUE(f.call("forget_install", {{"bundleId", "b.two"}, {"udid", "P1"}})->ok());
  EXPECT_FALSE(std::filesystem::exists(ipas / "own.ipa"));
  auto left = f.app.state->install_records.copy();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].udid, "P2");
  // The list on disk follows, even when nothing matched.
  EXPECT_TRUE(f.call("forget_install", {{"bundleId", "none"}, {"udid", "P9"}})->ok());
  // `left` was copied before the call that matched nothing, so this also shows that the call
  // dropped no record.
  EXPECT_EQ(load_install_records(f.dir.path), left);
}
