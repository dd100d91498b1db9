#include "app/lib.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "app/apple/apple.hpp"
#include "app/apple/keychain_items.hpp"
#include "app/commands.hpp"
#include "app/doctor/doctor.hpp"
#include "app/fresh.hpp"
#include "app/install/install_job.hpp"
#include "app/phones/mux.hpp"
#include "app/phones/wifi.hpp"
#include "app/runtime.hpp"
#include "app/servers/lan.hpp"
#include "app/servers/local_api.hpp"
#include "app/service/presence.hpp"
#include "app/service/updater.hpp"
#include "app/service/velto.hpp"
#include "app/state_files.hpp"
#include "app/window.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"
#include "vz/pool_task.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr const char* kTarget = "velto_zozevadir_lib";

}  // namespace

vz::Result<SetupOutcome> setup(const SetupOptions& options, vz::Executor executor) {
  std::filesystem::path data_dir = options.data_dir;
  if (data_dir.empty()) {
    auto resolved = vz::platform::data_dir();
    if (!resolved) return resolved.error().wrap(StartError::DataFolder, "no data folder");
    data_dir = *resolved;
  }
  // Owner only: the folder holds the phones' shared keys and the log.
  if (auto st = vz::create_private_dir(data_dir); !st)
    return std::move(st).error().wrap(StartError::DataFolder, "no data folder");
  vz::log::open_log_file(data_dir);
  // Before anything of this run is written there.
  if (options.holds_data_folder) remove_interrupted_writes(data_dir);

  auto exe = options.exe.empty() ? vz::platform::current_exe() : options.exe;
  SetupOutcome out;
  out.reset = check_fresh_install(data_dir, exe);
  if (out.reset) vz::log::info(kTarget, "a new install of Velto Zozevadir: starting over");
  // What the keychain could not forget of the last installation so far, and
  // a link or forget a crash cut short.
  (void)finish_reset_forget(data_dir);
  settle_velto_link(data_dir);
  vz::log::info(kTarget, "Velto Zozevadir {} started", VZ_VERSION);
  for (const auto& a : options.args)
    if (a == vz::platform::kMinimizedArg) out.show_window = false;
  if (options.window_steps) options.window_steps(data_dir, out.show_window);

  choose_mux();
  out.state = AppState::load(data_dir, executor);
  out.state->load_saved_password = [data_dir](const std::string& email) {
    return load_saved_password(data_dir, email);
  };
  out.state->start_wifi_browse = start_wifi_browse;
  start_wifi_browse(*out.state);
  return out;
}

void start_core(AppHandle& app, CoreOptions options) {
  use_install_jobs(app);
  // An install of the service's own app starts the LAN server later in the run.
  app.state->ensure_lan_server = [weak = std::weak_ptr<AppState>(app.state), lan = options.lan](AppState&) {
    if (auto state = weak.lock()) ensure_lan_server(state, lan);
  };
  // The background tasks, the local API first, each on a strand of its own.
  auto own_strand = [&] { return boost::asio::make_strand(app.executor); };
  boost::asio::co_spawn(own_strand(),
                        serve_local_api(app.state, std::move(options.local_api), std::move(options.on_api_listening)),
                        boost::asio::detached);
  if (any_launcher_secret(*app.state)) ensure_lan_server(app.state, options.lan);
  // Links the program was opened with reach the state once it is registered.
  handle_launch_links(app);
  boost::asio::co_spawn(own_strand(), sign_in_retry_task(app), boost::asio::detached);
  boost::asio::co_spawn(own_strand(), presence_task(app.state), boost::asio::detached);
  boost::asio::co_spawn(own_strand(), doctor_task(app.state), boost::asio::detached);
  // The renewal loop, the last background task.
  boost::asio::co_spawn(own_strand(), updater_task(app.state, notification_callback(app)), boost::asio::detached);
}

int run(int argc, char** argv) {
  SetupOptions options;
  for (int i = 0; i < argc; ++i) options.args.emplace_back(argv[i]);

  namespace platform = vz::platform;
  platform::ShellOptions shell_options;
  shell_options.args = options.args;
  shell_options.assets = &platform::embedded_assets();
  // Resolved once here and handed to both the shell and the setup hook.
  if (auto dir = platform::data_dir()) options.data_dir = *dir;
  options.exe = platform::current_exe();
  shell_options.data_dir = options.data_dir;
  shell_options.exe = options.exe;

  // The run time lives until the process ends: the process's blocking pools
  // (downloads, file work, the Wi-Fi name) may still hand a job back to it
  // while the process exits, after this function returned. It is held from
  // static storage, so what it still holds at exit stays reachable.
  static Runtime& runtime = *new Runtime();
  std::unique_ptr<AppHandle> app;
  platform::ShellHandlers handlers;
  // The window shell calls setup once its event loop is ready; the system's
  // quit request (SIGINT, SIGTERM) is caught by the shell from before it.
  handlers.setup = [&](platform::Shell& shell) -> vz::Status {
    app = std::make_unique<AppHandle>(AppHandle{shell, nullptr, runtime.executor()});
    options.window_steps = [&](const std::filesystem::path& data_dir, bool show_window) {
      start_window(*app, show_window, data_dir);
    };
    options.holds_data_folder = shell.holds_data_folder();
    auto outcome = setup(options, runtime.executor());
    if (!outcome) return std::move(outcome).error();
    app->state = outcome->state;
    start_core(*app);
    return vz::ok();
  };
  handlers.invoke = [&](platform::Shell&, platform::Invocation& inv) { return invoke_handler(*app, inv); };
  handlers.window_event = [&](platform::Shell&, platform::Window& w, platform::WindowEvent e, bool& prevent) {
    on_window_event(*app, w, e, prevent);
  };
  handlers.tray_menu = [&](platform::Shell&, std::string_view id) { on_tray_menu_event(*app, id); };
  handlers.tray_icon = [&](platform::Shell&, const platform::TrayIconEvent& e) { on_tray_icon_event(*app, e); };
  handlers.second_instance = [&](platform::Shell&, platform::SecondLaunch launch) {
    on_second_instance(*app, launch);
  };
  handlers.deep_link = [&](platform::Shell&, std::string payload) { on_deep_link_event(*app, payload); };

  int code = platform::run_shell(shell_options, handlers);
  // The exit step: the service hears that the companion is closing (at most
  // about 2 s); the presence task is left to end with the run time.
  if (app && app->state) tell_closing_blocking(app->state);
  // The LAN announcement says goodbye before the process ends.
  if (app && app->state) {
    stop_lan_server(*app->state);
    if (app->state->mdns_daemon) app->state->mdns_daemon->shutdown();
  }
  runtime.stop();
  // The blocking pools end while the run time they hand work back to is
  // still there, not among the exit handlers.
  vz::stop_process_pools();
  return code;
}

}  // namespace velto_zozevadir_lib
