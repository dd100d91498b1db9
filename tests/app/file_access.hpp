// Runs a step with the file permissions of an ordinary user, so that a file
// of mode 000 cannot be read even when the tests run as root: the step runs
// on a thread of its own that gives up the capabilities which let root read
// and search past permissions (capabilities belong to a thread).
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace file_access_test {

// Empty when `step` ran without the capabilities; otherwise why it did not
// run. With `not_owner`, also without the one that lets root act as the
// owner of any file (renames in a sticky folder, among others).
inline std::string run_without_override(const std::function<void()>& step, bool not_owner = false) {
  std::string why;
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      why = "capget failed";
      return;
    }
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (not_owner) data[CAP_FOWNER / 32].effective &= ~(1u << (CAP_FOWNER % 32));
    if (::syscall(SYS_capset, &header, data) != 0) {
      why = "capset failed";
      return;
    }
    step();
  });
  t.join();
  return why;
}

}  // namespace file_access_test
