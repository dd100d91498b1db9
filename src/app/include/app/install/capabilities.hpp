// App capabilities: the Apple capabilities an app names in its Info.plist are
// turned on for its App ID, and what each request gave is written back.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tandril/dev/developer_session.hpp"
#include "tandril/dev/teams.hpp"
#include "vz/async.hpp"
#include "vz/plist.hpp"

namespace velto_zozevadir_lib {

enum class CapabilitiesMode { Off, Default, All };
// From VELTO_ZOZEVADIR_CAPABILITIES, read on every call.
CapabilitiesMode capabilities_mode();

// The outcome of one capability change answered with `status` and `body`;
// its reason is at most 200 characters long, whatever the answer.
std::string capability_outcome(long status, std::string_view body);

// Fails only when what it found cannot be written into the app's Info.plist
// (a user sentence): Apple's answers, whatever they are, go into the
// Info.plist and the log. An app whose Info.plists could not take what the
// step writes into them fails before anything is asked of Apple.
vz::Task<vz::Status> apply_capabilities(std::filesystem::path app_dir, std::string bundle_id, std::string display_name,
                                  const tandril::dev::DeveloperSession& session,
                                  const tandril::dev::DeveloperTeam& team);

// Fails, with the sentence apply_capabilities would give, when the app's
// Info.plists could not take what that step writes into them for the
// capabilities the app asks for, with every outcome as long as any can be;
// nothing is written or asked of Apple.
vz::Status check_capabilities_fit(const std::filesystem::path& app_dir, const std::string& bundle_id,
                                  const std::string& team_id);

// Merges the entries into the property list's root dictionary and writes it
// back in its own form; a file that cannot be read as a dictionary is left
// alone. A write that fails is logged and is a user sentence.
vz::Status write_info_plist_entries(const std::filesystem::path& file,
                                    const std::vector<std::pair<std::string, vz::Plist>>& entries);

}  // namespace velto_zozevadir_lib
