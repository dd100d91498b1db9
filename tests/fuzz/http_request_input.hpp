// Requests cut from fuzz bytes the way the companion's HTTP server reads
// them: its header and body limits, a body past its limit dropped and the
// request marked too large, several requests one after the other as on a
// kept-alive connection.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "app/servers/http_server.hpp"

namespace fuzz_http {

namespace hs = velto_zozevadir_lib::http_server;
namespace http = boost::beast::http;

// The next request of `bytes` (which loses what was read), or nothing when
// the server would end the connection before a handler sees one.
inline std::optional<hs::Incoming> next_request(std::string_view& bytes, const hs::Limits& limits) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);
  bool too_large = false;
  for (;;) {
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::body_limit) {
      too_large = true;
      break;
    }
    if (ec && ec != http::error::need_more) return std::nullopt;
    if (parser.is_done()) break;
    if (used == 0) {
      // Every byte there is was read: the peer closed.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
  }
  if (!parser.is_header_done()) return std::nullopt;
  hs::Incoming in{parser.release(), too_large, {}};
  if (too_large) {
    in.request.body().clear();
    bytes = {};  // the connection closes after the answer
  }
  return in;
}

// Runs one handler to its end and finishes its answer as the server does
// before writing it.
inline void answer(boost::asio::io_context& io, std::function<vz::Task<hs::Response>()> handle) {
  boost::asio::co_spawn(
      io,
      [&]() -> vz::Task<void> {
        hs::Response res = co_await handle();
        res.version(11);
        res.prepare_payload();
      },
      boost::asio::detached);
  io.run();
  io.restart();
}

// A folder of the run's own under /tmp, removed at exit.
inline std::filesystem::path scratch_folder() {
  static std::filesystem::path folder;
  char tmpl[] = "/tmp/vz-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  folder = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return folder;
}

// An empty data folder in `scratch` for one input.
inline std::filesystem::path fresh_data_folder(const std::filesystem::path& scratch) {
  std::error_code ec;
  std::filesystem::path data = scratch / "data";
  std::filesystem::remove_all(data, ec);
  std::filesystem::create_directories(data, ec);
  return data;
}

}  // namespace fuzz_http
