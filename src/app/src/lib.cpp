#include "app/lib.hpp"

#include <csignal>
#include <cstdio>

#include <sys/stat.h>

#include <boost/asio/signal_set.hpp>

#include "app/fresh.hpp"
#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "platform/paths.hpp"
#include "vz/log.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kTarget = "velto_zozevadir_lib";

vz::Status create_data_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return vz::Error(StartError::DataFolder, "could not create " + dir.string() + ": " + ec.message());
  // Owner only: the folder holds the phones' shared keys and the log.
  ::chmod(dir.c_str(), 0700);
  return vz::ok();
}

}  // namespace

vz::Result<SetupOutcome> setup(const SetupOptions& options, vz::Executor executor) {
  std::filesystem::path data_dir = options.data_dir;
  if (data_dir.empty()) {
    auto resolved = vz::platform::data_dir();
    if (!resolved) return resolved.error().wrap(StartError::DataFolder, "no data folder");
    data_dir = *resolved;
  }
  VZ_TRY_STATUS(create_data_folder(data_dir));
  vz::log::open_log_file(data_dir);

  auto exe = options.exe.empty() ? vz::platform::current_exe() : options.exe;
  SetupOutcome out;
  out.reset = check_fresh_install(data_dir, exe, ResetHooks{});
  if (out.reset) vz::log::info("velto_zozevadir_lib::fresh", "a new install of Velto Zozevadir: starting over");
  vz::log::info(kTarget, "Velto Zozevadir {} started", VZ_VERSION);
  for (const auto& a : options.args)
    if (a == "--minimized") out.show_window = false;

  out.state = AppState::load(data_dir, executor);
  return out;
}

int run(int argc, char** argv) {
  SetupOptions options;
  for (int i = 0; i < argc; ++i) options.args.emplace_back(argv[i]);

  // Without a window shell the system's quit request (SIGINT, SIGTERM) ends
  // the run; it is caught from before start-up so an early request is not lost.
  boost::asio::io_context loop;
  boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });

  Runtime runtime;
  auto outcome = setup(options, runtime.executor());
  if (!outcome) {
    std::fprintf(stderr, "Velto Zozevadir could not start: %s\n", outcome.error().chain_text().c_str());
    return 1;
  }

  loop.run();

  runtime.stop();
  return 0;
}

}  // namespace velto_zozevadir_lib
