// Host check: must this Mac be updated before it can reach a phone of a
// given iOS version? Learnt from the system's version, the MobileDevice
// framework's version and whether its updater runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_zozevadir_lib {

enum class HostStatus { Fine, MayNeedUpdate, NeedsUpdate };
const char* host_status_name(HostStatus s);

struct ToolOutput {
  bool success = false;
  std::string out;  // UTF-8 (invalid sequences replaced), trimmed
};

// Runs a program by its absolute path (5-second limit); nothing when it
// could not be started or ran out of time.
std::optional<ToolOutput> run_tool_output(const std::string& program, const std::vector<std::string>& args);

// The number before the first "." (an unsigned 32-bit decimal, "+" allowed).
std::optional<uint32_t> parse_version(std::string_view version);

struct HostFacts {
  std::optional<std::string> macos;
  std::optional<std::string> mobile_device;
  bool updater_running = false;
};

// The version rule alone.
HostStatus host_status(const HostFacts& facts, std::string_view ios_version);

// True when the Mac needs an update for this phone. Never fails.
bool check_host(std::string_view ios_version);

// A sign that this Mac may need an update (from the multiplexer or a copy).
void note_mac_update_sign(const std::string& text);

// Tests: the program runner and the version files the check uses, and a
// reset of the cached facts and the last sign.
using ToolRunner = std::function<std::optional<ToolOutput>(const std::string&, const std::vector<std::string>&)>;
void set_host_tool_runner(ToolRunner runner);
void set_host_version_files(std::vector<std::string> files);
void forget_host_facts();

}  // namespace velto_zozevadir_lib
