/*
 * Turns named calls from the window into function calls and answers them through the invocation's
 * responder. invoke_handler passes a call to dispatch, which looks the name up in command_table,
 * checks that the application state exists where the row needs it, decodes the arguments and
 * settles the responder with the result. Async rows run as coroutines on a strand of their own,
 * while sync rows finish on the calling thread. Handlers read their arguments by position, so the
 * order of a row's specs and the indexes in its lambda must change together.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include "app/apple/apple.hpp"
#include "app/installs.hpp"
#include "app/phones/pairing.hpp"
#include "app/service/job_commands.hpp"
#include "app/service/library.hpp"
#include "app/service/velto.hpp"
#include "app/settings.hpp"
#include "app/snapshot.hpp"
#include "app/text.hpp"
#include "platform/identity.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kTarget = "velto_zozevadir_lib::commands";
constexpr std::string_view kCouldNotSave = "Zozevadir could not save that setting.";

using vz::Json;
using vz::platform::Invocation;

CommandResult none() { return Json(nullptr); }

// A rejection carries only the error's message, so that text has to make sense to the user by
// itself.
void settle(vz::platform::Responder& responder, CommandResult result) {
  if (result) {
    responder.resolve(std::move(result).value());
  } else {
    responder.reject(result.error().message());
  }
}

}  // namespace

// ---- argument decoding and dispatch -----------------------------------------

vz::Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs, const Json& object) {
  // One value is added per spec, in spec order, which is what makes reading by index work. The
  // first bad argument ends the decoding. Input that is not an object counts as having no keys,
  // and keys that no spec names are ignored.
  std::vector<ArgValue> values;
  for (const ArgSpec& spec : specs) {
    const Json* v = nullptr;
    if (object.is_object()) {
      auto it = object.find(std::string(spec.key));
      if (it != object.end()) v = &*it;
    }
    auto fail = [&](std::string_view why) {
      return rejection(vz::platform::argument_error_text(command, spec.key, why));
    };
    switch (spec.kind) {
      case ArgKind::Text:
        if (!v) return fail("is missing");
        if (!v->is_string()) return fail("must be a text");
        values.emplace_back(v->get<std::string>());
        break;
      // A missing key and null both become an empty optional, which still takes its place in the
      // list so that later indexes do not shift. An empty string stays a value.
      case ArgKind::OptionalText:
        if (!v || v->is_null()) {
          values.emplace_back(std::optional<std::string>());
        } else if (!v->is_string()) {
          return fail("must be a text");
        } else {
          values.emplace_back(std::optional<std::string>(v->get<std::string>()));
        }
        break;
      case ArgKind::Flag:
        if (!v) return fail("is missing");
        if (!v->is_boolean()) return fail("must be true or false");
        values.emplace_back(v->get<bool>());
        break;
      case ArgKind::PhoneId: {
        if (!v) return fail("is missing");
        // The JSON library keeps signed and unsigned numbers apart, and is_number_integer is true
        // for both, hence the two branches. 4294967295 passes; 4294967296, -1 and 1.0 are refused.
        // After this check the cast to 32 bits cannot lose anything.
        bool in_range = (v->is_number_unsigned() && v->get<uint64_t>() <= 0xFFFFFFFFull) ||
                        (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= 0 &&
                         v->get<int64_t>() <= 0xFFFFFFFFll);
        if (!in_range) return fail("must be a whole number from 0 to 4294967295");
        values.emplace_back(static_cast<uint32_t>(v->get<uint64_t>()));
        break;
      }
    }
  }
  return Args(std::move(values));
}

// False means that no row has this name; the invocation is then unchanged and unanswered. After
// true the caller must not use it again, since an async row has moved it into its task.
bool dispatch(const std::vector<Command>& table, AppHandle& app, Invocation& inv) {
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == inv.command; });
  if (it == table.end()) return false;
  const Command& cmd = *it;
  if (cmd.async) {
    // The task decodes, runs and answers; the shell's thread goes on at once.
    AppHandle handle = app;
    // The task can outlive this call, so it owns copies of the row and the handle, and the
    // invocation itself. The strand keeps the steps of one command from running at the same time,
    // but two commands can still overlap.
    boost::asio::co_spawn(
        boost::asio::make_strand(app.executor),
        [cmd, handle, inv = std::move(inv)]() mutable -> vz::Task<void> {
          // This sentence is the answer if the handler throws: result is replaced only once a
          // handler has returned, and the exception's own text goes to the log alone.
          CommandResult result = rejection("Zozevadir could not finish that.");
          try {
            if (cmd.needs_state && !handle.state) {
              result = rejection(std::string(kStillStarting));
            } else if (auto args = decode_args(cmd.name, cmd.args, inv.args); !args) {
              result = std::move(args).error();
            } else {
              result = co_await cmd.async(handle, std::move(args).value());
            }
          } catch (const std::exception& e) {
            vz::log::error(kTarget, "{} failed: {}", cmd.name, e.what());
          }
          settle(*inv.responder, std::move(result));
        },
        boost::asio::detached);
    return true;
  }
  // Comes before decoding, so during start-up even a call with bad arguments is told that the app
  // is still starting.
  if (cmd.needs_state && !app.state) {
    settle(*inv.responder, rejection(std::string(kStillStarting)));
    return true;
  }
  auto args = decode_args(cmd.name, cmd.args, inv.args);
  if (!args) {
    settle(*inv.responder, std::move(args).error());
    return true;
  }
  settle(*inv.responder, cmd.sync(app, *args));
  return true;
}

bool invoke_handler(AppHandle& app, Invocation& inv) { return dispatch(command_table(), app, inv); }

// A row holds the name, the argument specs, whether the state is needed, then the sync and the
// async handler, one of which is left empty; dispatch takes the async one when it is set. The
// table is built on the first call and lives until the program ends. A handler that dereferences
// app.state needs true in the third place, because dispatch checks the state only for those rows.
const std::vector<Command>& command_table() {
  using K = ArgKind;
  static const std::vector<Command> table = {
      {"get_state", {}, true, {}, [](AppHandle app, Args) { return get_state(app); }},
      {"hide_window", {}, false, [](AppHandle& app, const Args&) { return hide_window(app); }, {}},
      {"set_status_line", {{"line", K::Text}}, false,
       [](AppHandle& app, const Args& a) { return set_status_line(app, a.text(0)); }, {}},
      {"stop_retrying_sign_in", {}, true,
       [](AppHandle& app, const Args&) { return stop_retrying_sign_in(*app.state); }, {}},
      {"set_start_with_computer", {{"on", K::Flag}}, true,
       [](AppHandle& app, const Args& a) { return set_start_with_computer(app, a.flag(0)); }, {}},
      {"set_auto_update", {{"on", K::Flag}}, true,
       [](AppHandle& app, const Args& a) { return set_auto_update(*app.state, a.flag(0)); }, {}},
      {"install_iphone_support", {}, true, [](AppHandle&, const Args&) { return install_iphone_support(); }, {}},
      {"cancel_connect", {}, true, [](AppHandle& app, const Args&) { return cancel_connect(*app.state); }, {}},
      {"open_link", {{"url", K::Text}}, false,
       [](AppHandle& app, const Args& a) { return open_link(app, a.text(0)); }, {}},
      {"forget_install", {{"bundleId", K::Text}, {"udid", K::Text}}, true,
       [](AppHandle& app, const Args& a) { return forget_install(*app.state, a.text(0), a.text(1)); }, {}},
      {"third_party_licenses", {}, false, [](AppHandle&, const Args&) { return third_party_licenses(); }, {}},
      {"sign_in", {{"email", K::Text}, {"password", K::Text}, {"remember", K::Flag}}, true, {},
       [](AppHandle app, Args a) { return sign_in_command(app, a.text(0), a.text(1), a.flag(2)); }},
      {"sign_out", {}, true, {},
       [](AppHandle app, Args) -> vz::Task<CommandResult> {
         co_await sign_out_command(app);
         co_return vz::Json(nullptr);
       }},
      {"submit_code", {{"code", K::Text}}, true,
       [](AppHandle& app, const Args& a) { return submit_code(*app.state, a.text(0)); }, {}},
      {"send_code_to_devices", {}, true,
       [](AppHandle& app, const Args&) { return answer_prompt(*app.state, CodePromptAnswer::send_to_devices()); },
       {}},
      {"send_code_by_sms", {{"phoneId", K::PhoneId}}, true,
       [](AppHandle& app, const Args& a) {
         return answer_prompt(*app.state, CodePromptAnswer::send_sms(a.phone_id(0)));
       },
       {}},
      {"cancel_sign_in", {}, true,
       [](AppHandle& app, const Args&) { return answer_prompt(*app.state, CodePromptAnswer::cancel()); }, {}},
      {"list_certificates", {}, true, {}, [](AppHandle app, Args) { return list_certificates_command(app); }},
      {"revoke_certificate", {{"serialNumber", K::Text}}, true, {},
       [](AppHandle app, Args a) { return revoke_certificate_command(app, a.text(0)); }},
      {"connect_velto", {}, true, {},
       [](AppHandle app, Args) -> vz::Task<CommandResult> {
         // The opener carries its own copy of the handle and reduces the outcome to whether the
         // address could be opened.
         auto opener = [app](const std::string& url) mutable { return static_cast<bool>(app.shell.opener().open(url)); };
         auto st = co_await connect_velto(app.state, opener);
         if (!st) co_return rejection(st.error().message());
         co_return vz::Json(nullptr);
       }},
      {"unlink_velto", {}, true, {},
       [](AppHandle app, Args) -> vz::Task<CommandResult> {
         auto st = co_await unlink_velto(app.state);
         if (!st) co_return rejection(st.error().message());
         co_return vz::Json(nullptr);
       }},
      {"install_app", {{"appId", K::Text}, {"appName", K::Text}, {"bundleId", K::Text}, {"udid", K::OptionalText}},
       true, {},
       [](AppHandle app, Args a) -> vz::Task<CommandResult> {
         auto st = co_await install_app(app.state, a.text(0), a.text(1), a.text(2), a.optional_text(3));
         if (!st) co_return rejection(st.error().message());
         co_return vz::Json(nullptr);
       }},
      {"install_velto_app", {{"udid", K::OptionalText}}, true, {},
       [](AppHandle app, Args a) { return install_velto_app(app, a.optional_text(0)); }},
      {"reinstall", {{"bundleId", K::Text}, {"udid", K::Text}}, true, {},
       [](AppHandle app, Args a) { return reinstall(app, a.text(0), a.text(1)); }},
      {"pair_device", {{"udid", K::Text}}, true, {},
       [](AppHandle app, Args a) -> vz::Task<CommandResult> {
         auto paired = co_await pair_device(*app.state, a.text(0));
         if (!paired) co_return rejection(paired.error().message());
         co_return vz::Json(nullptr);
       }},
  };
  return table;
}

// ---- the short commands -------------------------------------------------------

std::string status_tooltip(std::string_view line) {
  // Works on whole code points, so neither the filter nor the cut below can split a UTF-8
  // sequence. A line with nothing left after trimming gives the bare program name.
  std::u32string kept;
  for (char32_t c : utf8_decode(line))
    if (!is_control(c)) kept.push_back(c);
  kept = trim_white_space(kept);
  std::u32string tip = kept.empty() ? U"Velto Zozevadir" : U"Velto Zozevadir: " + kept;
  // The prefix takes 17 code points, so a line of 103 just fits into 120. With 104 the text is cut
  // to 119 and the ellipsis brings it back to 120.
  if (tip.size() > 120) {
    tip.resize(119);
    tip.push_back(U'\u2026');
  }
  return utf8_encode(tip);
}

CommandResult hide_window(AppHandle& app) {
  if (auto* w = main_window(app)) (void)w->hide();
  return none();
}

CommandResult set_status_line(AppHandle& app, std::string_view line) {
  auto* tray = app.shell.tray(vz::platform::kMainTrayId);
  // Having no tray icon is no failure for the page, and neither is a tooltip that could not be
  // set.
  if (!tray) return none();
  (void)tray->set_tooltip(status_tooltip(line));
  return none();
}

// answer_code_prompt returns a sentence only when it refuses, so an empty result means that the
// answer was handed over.
CommandResult answer_prompt(AppState& state, CodePromptAnswer answer) {
  if (auto refused = answer_code_prompt(state, std::move(answer))) return rejection(std::move(*refused));
  return none();
}

CommandResult submit_code(AppState& state, std::string_view code) {
  // The length is checked on what digits_only leaves. A refusal here does not touch the pending
  // prompt, so the user can type again.
  std::string digits = digits_only(code);
  if (digits.size() != 6) return rejection("Enter the 6-digit code.");
  return answer_prompt(state, CodePromptAnswer::with_code(std::move(digits)));
}

// The retry state is recognised by its exact sentence, so this text must match the one set where
// the retrying happens. In other states nothing changes and the command still succeeds.
CommandResult stop_retrying_sign_in(AppState& state) {
  SignInStatus status = sign_in_status(state);
  if (status.message == std::optional<std::string>("Couldn't reach Apple, trying again")) {
    SignInStatus failed;
    failed.state = "failed";
    failed.email = status.email.value_or("");
    failed.message = "Zozevadir could not reach Apple, so check this computer's internet connection and try again.";
    set_sign_in_status(state, std::move(failed));
  }
  return none();
}

// When the current setting cannot be read, a wish for "on" is still tried, but a wish for "off" is
// dropped. Failures are only logged, so callers get no sign of them.
void apply_start_with_computer(AppHandle& app, bool on) {
  auto& facility = app.shell.autostart();
  auto enabled = facility.is_enabled();
  if (enabled && *enabled == on) return;
  if (!enabled && !on) return;
  auto st = on ? facility.enable() : facility.disable();
  if (!st) vz::log::warn(kTarget, "could not change starting with the computer: {}", st.error().chain_text());
}

CommandResult set_start_with_computer(AppHandle& app, bool on) {
  // Saving comes first: if it fails, the system's autostart entry is left as it was. A failure to
  // change that entry afterwards does not undo the saved setting.
  auto saved = Settings::change(app.state->data_dir, [&](Settings& s) { s.startWithComputer = on; });
  if (!saved) return rejection(std::string(kCouldNotSave));
  apply_start_with_computer(app, on);
  return none();
}

CommandResult set_auto_update(AppState& state, bool on) {
  auto saved = Settings::change(state.data_dir, [&](Settings& s) { s.autoUpdate = on; });
  if (!saved) return rejection(std::string(kCouldNotSave));
  // Woken only after the setting is stored; switching off needs no wake.
  if (on) state.updater_wake.wake();
  return none();
}

// Keeping the row lets the window receive this sentence; without it dispatch would report the
// command as unknown.
CommandResult install_iphone_support() { return rejection("This is only needed on Windows."); }

// Replaces the pending link with an empty one, whether or not a connection was under way.
CommandResult cancel_connect(AppState& state) {
  state.pending_link.set(PendingLink{});
  return none();
}

std::span<const std::string_view> link_allow_list() {
  static constexpr std::string_view kLinks[] = {
      "https://apps.microsoft.com/detail/9np83lwlpz9k",
      "https://apps.microsoft.com/detail/9pb2mz1zmb1s",
      "https://developer.apple.com/documentation/xcode/enabling-developer-mode-on-a-device",
      "https://account.apple.com/",
      "ms-settings:windowsupdate-optionalupdates",
      "https://velto.app/help/wifi",
      "x-apple.systempreferences:com.apple.Software-Update-Settings.extension",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork",
  };
  return kLinks;
}

// The whole address must equal an entry, character for character: the account page without its
// final slash is refused.
CommandResult open_link(AppHandle& app, const std::string& url) {
  auto list = link_allow_list();
  if (std::find(list.begin(), list.end(), url) == list.end()) return rejection("Zozevadir does not open that link.");
  if (!app.shell.opener().open(url)) return rejection("Zozevadir could not open your browser.");
  return none();
}

// The package file is dealt with first, because its path is known only from the record that is
// erased below.
CommandResult forget_install(AppState& state, const std::string& bundle_id, const std::string& udid) {
  if (auto found = find_install_record(state, bundle_id, udid)) {
    // If two phones have records with the same ipaPath, forgetting the first phone's install keeps
    // the file, and forgetting the second one's removes it.
    bool shared = state.install_records.with([&](const std::vector<InstallRecord>& records) {
      return std::any_of(records.begin(), records.end(), [&](const InstallRecord& r) {
        return r.ipaPath == found->ipaPath && r.udid != udid;
      });
    });
    if (!shared) {
      // Only a package inside the data folder's own `ipas` folder is removed.
      if (auto path = ipa_path_inside_ipas(state.data_dir, found->ipaPath)) {
        // With an error code, remove does not throw, so a file that cannot be deleted does not
        // stop the record from being forgotten.
        std::error_code ec;
        std::filesystem::remove(*path, ec);
      }
    }
  }
  // Erasing and saving share one call, so the list written is the one just shortened. If saving
  // fails, the record is still gone from memory and the command succeeds.
  state.install_records.with([&](std::vector<InstallRecord>& records) {
    std::erase_if(records, [&](const InstallRecord& r) { return r.bundleId == bundle_id && r.udid == udid; });
    auto st = save_install_records(state, records);
    if (!st) vz::log::warn(kTarget, "could not save the install list: {}", st.error().chain_text());
  });
  return none();
}

CommandResult third_party_licenses() { return Json(std::string(lgpl_text())); }

}  // namespace velto_zozevadir_lib
