// A managed state in a temporary folder behind a fake window shell.
#pragma once

#include <boost/asio/io_context.hpp>

#include "app/commands.hpp"
#include "fake_shell.hpp"
#include "test_dir.hpp"

struct ShellFixture {
  TestDir dir;
  boost::asio::io_context io;
  vz::platform::testing::FakeShell shell;
  velto_zozevadir_lib::AppHandle app{shell, velto_zozevadir_lib::AppState::load(dir.path, io.get_executor()),
                                     io.get_executor()};

  std::optional<velto_zozevadir_lib::OpeningRequest> opening() { return app.state->opening_request.copy(); }

  // Runs one invocation through the program's dispatcher, tasks included.
  std::shared_ptr<vz::platform::testing::RecordingResponder> call(const std::string& name, vz::Json args,
                                                                  bool* handled = nullptr) {
    auto r = std::make_shared<vz::platform::testing::RecordingResponder>();
    vz::platform::Invocation inv{name, std::move(args), r};
    bool h = velto_zozevadir_lib::invoke_handler(app, inv);
    if (handled) *handled = h;
    io.run();
    io.restart();
    return r;
  }
};
