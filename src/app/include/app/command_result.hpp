// The answer of a page command: its JSON, or a rejection with one sentence.
// Shared by the command table and the parts of the program that offer
// command bodies, so that neither needs the other's header.
#pragma once

#include <string>
#include <string_view>

#include "vz/json.hpp"
#include "vz/result.hpp"

namespace velto_zozevadir_lib {

enum class CommandError { Rejected };

// A command's outcome: its JSON answer, or a rejection carrying one sentence.
using CommandResult = vz::Result<vz::Json>;
inline vz::Error rejection(std::string sentence) { return vz::Error(CommandError::Rejected, std::move(sentence)); }

// The sentence of a command that needs the managed state before it exists.
inline constexpr std::string_view kStillStarting = "Zozevadir is still starting, so try again in a moment.";

}  // namespace velto_zozevadir_lib
