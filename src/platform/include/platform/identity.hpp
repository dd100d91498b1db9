// The program's identity as the desktop sees it: names, the link scheme and
// the window's label. Every layer takes these from here.
#pragma once

#include <string_view>

namespace vz::platform {

inline constexpr std::string_view kProductName = "Velto Zozevadir";
inline constexpr std::string_view kIdentifier = "one.velto.zozevadir";
// Links of this scheme open the companion ("velto-zozevadir://...").
inline constexpr std::string_view kDeepLinkScheme = "velto-zozevadir";
// The scheme through which the window's page is served from the program.
inline constexpr std::string_view kContentScheme = "zozevadir";
inline constexpr std::string_view kContentOrigin = "zozevadir://localhost";
inline constexpr std::string_view kMainWindowLabel = "main";
// The window's class and the icon's name in the icon theme: docks and window
// switchers match the window to the desktop entries through them.
inline constexpr std::string_view kWindowClass = kIdentifier;
inline constexpr std::string_view kIconName = kIdentifier;
inline constexpr std::string_view kMainTrayId = "main";
// The system this program is built for, as the window's page is told it.
inline constexpr std::string_view kSystemName = "linux";
// The launch argument of a start at login.
inline constexpr std::string_view kMinimizedArg = "--minimized";

}  // namespace vz::platform
