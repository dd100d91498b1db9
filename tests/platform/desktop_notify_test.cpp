// A desktop notification as the desktop's notification server gets it: the
// companion's icon and desktop entry go with it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "notifications.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/identity.hpp"

using namespace vz::platform;

TEST(DesktopNotification, CarriesTheIconAndTheDesktopEntry) {
  fakes::desktop::NotificationServer server;
  std::string failure = server.start();
  ASSERT_EQ(failure, "");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", server.address().c_str(), 1);
  show_notification("Habit Garden is on your iPhone.", "Renewed for 7 days.");
  auto got = server.wait_for(1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, std::string(kProductName));
  EXPECT_EQ(got[0].summary, "Habit Garden is on your iPhone.");
  EXPECT_EQ(got[0].body, "Renewed for 7 days.");
  EXPECT_EQ(got[0].app_icon, std::string(kIconName));
  EXPECT_EQ(got[0].hints["desktop-entry"], std::string(kIdentifier));
}
