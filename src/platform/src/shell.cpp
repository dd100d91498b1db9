/*
 * Builds the error sentences for commands that are unknown or have a bad argument.
 */
#include "platform/shell.hpp"

#include <fmt/format.h>

namespace vz::platform {

std::string unknown_command_text(std::string_view command) {
  return fmt::format("Zozevadir does not know the command \"{}\".", command);
}

// `why` must continue the sentence, as "is missing" would.
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("Zozevadir could not run {}: its argument \"{}\" {}.", command, key, why);
}

}  // namespace vz::platform
