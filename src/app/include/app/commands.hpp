// The page's commands: one dispatcher for every name the page may invoke,
// the decoding of their arguments and the short commands that run at once on
// the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command_result.hpp"
#include "app/text.hpp"
#include "app/window.hpp"
#include "tandril/auth/apple_account.hpp"
#include "vz/json.hpp"

namespace velto_zozevadir_lib {

enum class ArgKind { Text, OptionalText, Flag, PhoneId };
struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgKind kind;
};

using ArgValue = std::variant<std::string, std::optional<std::string>, bool, uint32_t>;

class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
  const std::string& text(size_t i) const { return std::get<std::string>(values_.at(i)); }
  const std::optional<std::string>& optional_text(size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  bool flag(size_t i) const { return std::get<bool>(values_.at(i)); }
  uint32_t phone_id(size_t i) const { return std::get<uint32_t>(values_.at(i)); }

 private:
  std::vector<ArgValue> values_;
};

using SyncBody = std::function<CommandResult(AppHandle&, const Args&)>;
using AsyncBody = std::function<vz::Task<CommandResult>(AppHandle, Args)>;

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  bool needs_state;
  // Exactly one of them: runs at once on the main thread, or as a task.
  SyncBody sync;
  AsyncBody async;
};

// The commands of this program.
const std::vector<Command>& command_table();

// Runs one invocation against `table`: false when the name is not in it.
bool dispatch(const std::vector<Command>& table, AppHandle& app, vz::platform::Invocation& inv);
// The shell's entry point: `dispatch` over `command_table()`.
bool invoke_handler(AppHandle& app, vz::platform::Invocation& inv);

// Decodes the arguments of a command; the rejection names the key.
vz::Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs, const vz::Json& object);

// The tray tooltip for a status line.
std::string status_tooltip(std::string_view line);

// Links `open_link` opens; every other text is refused.
std::span<const std::string_view> link_allow_list();

// The sync commands' bodies, exposed for tests.
CommandResult hide_window(AppHandle& app);
CommandResult set_status_line(AppHandle& app, std::string_view line);
CommandResult stop_retrying_sign_in(AppState& state);
// The code prompt's answers: the sentence of `answer_code_prompt` is the rejection.
CommandResult answer_prompt(AppState& state, tandril::auth::apple_account::CodePromptAnswer answer);
CommandResult submit_code(AppState& state, std::string_view code);
CommandResult set_start_with_computer(AppHandle& app, bool on);
CommandResult set_auto_update(AppState& state, bool on);
CommandResult install_iphone_support();
CommandResult cancel_connect(AppState& state);
CommandResult open_link(AppHandle& app, const std::string& url);
CommandResult forget_install(AppState& state, const std::string& bundle_id, const std::string& udid);
CommandResult third_party_licenses();
// Makes the start-at-login entry match `on`; failures are only logged.
void apply_start_with_computer(AppHandle& app, bool on);

// The licence text answered by `third_party_licenses`.
std::string_view lgpl_text();

}  // namespace velto_zozevadir_lib
