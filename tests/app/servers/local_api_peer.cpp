// The local API served for the browser tests: a companion state in a fresh
// folder, an Apple ID remembered, the device token kept in memory and a
// scripted install task that walks each job to "done". Prints "PORT <n>"
// once it listens on an ephemeral port of 127.0.0.1, and runs until its
// standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/jobs.hpp"
#include "app/servers/local_api.hpp"
#include "app/service/velto.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"

namespace vzl = velto_zozevadir_lib;

int main() {
  char tmpl[] = "/tmp/vz-api-peer-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path dir = tmpl;

  std::mutex mu;
  std::optional<std::string> token;
  vzl::set_device_token_store(vzl::DeviceTokenStore{
      [&]() -> vz::Result<std::optional<std::string>> {
        std::lock_guard lk(mu);
        return token;
      },
      [&](const std::string& t) -> vz::Status {
        std::lock_guard lk(mu);
        token = t;
        return vz::ok();
      },
      [&]() -> vz::Status {
        std::lock_guard lk(mu);
        token.reset();
        return vz::ok();
      }});

  boost::asio::io_context io;
  auto state = std::make_shared<vzl::AppState>(dir, io.get_executor());
  (void)vzl::Settings::change(dir, [](vzl::Settings& s) { s.rememberedEmail = "mia@icloud.com"; });
  state->load_saved_password = [](const std::string&) { return std::optional<std::string>("pw"); };
  state->run_install_job = [](std::shared_ptr<vzl::AppState> s, std::string id, vzl::InstallRequest) {
    boost::asio::co_spawn(
        s->executor,
        [s, id]() -> vz::Task<void> {
          co_await vz::sleep_for(std::chrono::milliseconds(300));
          vzl::set_job_state(*s, id, vzl::JobState::Downloading, "Downloading the app");
          co_await vz::sleep_for(std::chrono::milliseconds(300));
          vzl::set_job_state(*s, id, vzl::JobState::Installing, "Installing on your iPhone");
          co_await vz::sleep_for(std::chrono::milliseconds(300));
          vzl::finish_job(*s, id, vzl::JobState::Done, "Installed");
        },
        boost::asio::detached);
  };

  vzl::LocalApiConfig config;
  config.port = 0;
  boost::asio::co_spawn(io,
                        vzl::serve_local_api(state, config,
                                             [](uint16_t port) {
                                               std::printf("PORT %u\n", port);
                                               std::fflush(stdout);
                                             }),
                        boost::asio::detached);
  std::thread watcher([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    io.stop();
  });
  io.run();
  watcher.join();
  std::filesystem::remove_all(dir);
  return 0;
}
