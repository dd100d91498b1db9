// The simulated phone with all its services, reached through the simulated
// multiplexer, and a folder of its own for the phone's files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../harness.hpp"
#include "fakes/phone/phone_services.hpp"
#include "fakes/phone/trust_dialog.hpp"
#include "ostrel/provider.hpp"

namespace ostrel_test {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("ostrel-services-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "local");
    services_ = std::make_shared<fakes::phone::FakePhoneServices>(root_ / "phone");
    fakes::phone::install_phone_services(*h_.phone, services_, {std::string(fakes::phone::kFakeHeartbeat)});
    fakes::phone::install_trust_dialog(*h_.phone, dialog_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  ostrel::UsbmuxdProvider provider() const {
    return ostrel::UsbmuxdProvider(h_.address(false), kDeviceId, h_.phone->info().udid, kDeviceId,
                                   "velto-companion");
  }
  std::filesystem::path local() const { return root_ / "local"; }

  // Runs a client coroutine to its result on the harness's io_context.
  template <class T>
  T run(vz::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return h_.run(std::move(task), limit);
  }

  static inline int counter_ = 0;
  Harness h_;
  std::filesystem::path root_;
  std::shared_ptr<fakes::phone::FakePhoneServices> services_;
  std::shared_ptr<fakes::phone::FakeTrustDialog> dialog_ = std::make_shared<fakes::phone::FakeTrustDialog>();
};

}  // namespace ostrel_test
