// Counts what the window's sign-in asks of the servers, as the servers see
// it: anisette, GrandSlam and developer-services requests and the TLS
// handshakes, counted at the loopback fakes, with the wall time on loopback,
// for a sign-in without two-factor, one with a two-factor code, a first
// sign-in that provisions the machine identity, the reuse of a young session
// and a certificate list on a signed-in session. Printed as one table:
//   app_sign_in_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <unistd.h>

#include "app/apple/apple.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "fake_anisette.hpp"
#include "fake_developer.hpp"
#include "fake_developer_assets.hpp"
#include "fake_grandslam.hpp"
#include "fake_shell.hpp"
#include "memory_storage.hpp"
#include "test_ca.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace vzl = velto_zozevadir_lib;
namespace fa = fakes::apple;
using Clock = std::chrono::steady_clock;

// A storage handed out per call that keeps its items in one shared store, so
// a keychain service outlives the sign-in that opened it.
class SharedStorage : public tandril::util::storage::Storage {
 public:
  explicit SharedStorage(std::shared_ptr<tandril_test::MemoryStorage> store) : store_(std::move(store)) {}
  vz::Status set(std::string_view k, std::string_view v) override { return store_->set(k, v); }
  vz::Result<std::optional<std::string>> get(std::string_view k) override { return store_->get(k); }
  vz::Status remove(std::string_view k) override { return store_->remove(k); }

 private:
  std::shared_ptr<tandril_test::MemoryStorage> store_;
};

// What the fakes saw.
struct Counts {
  int anisette = 0;      // HTTP requests to the anisette server
  int provisioning = 0;  // provisioning WebSocket sessions on it
  int grandslam = 0;     // account, two-factor and machine-provisioning requests
  int developer = 0;     // developer-services requests
  int handshakes = 0;    // TLS handshakes on all three
  int resumed = 0;       // of them, resumed sessions

  Counts operator-(const Counts& o) const {
    return {anisette - o.anisette,     provisioning - o.provisioning, grandslam - o.grandslam,
            developer - o.developer,   handshakes - o.handshakes,     resumed - o.resumed};
  }
  bool operator==(const Counts&) const = default;
};

template <class T>
vz::Task<void> keep_outcome(vz::Task<T> task, std::optional<T>* out);

// One companion with its own data folder, keychain and Apple fakes.
struct World {
  explicit World(bool two_factor) {
    char tmpl[] = "/tmp/vz-bench-signin-XXXXXX";
    dir = ::mkdtemp(tmpl);
    state = vzl::AppState::load(dir, io.get_executor());
    app = std::make_unique<vzl::AppHandle>(vzl::AppHandle{shell, state, io.get_executor()});
    if (!two_factor) apple.account().second_factor = "";
    state->apple.grandslam_base = apple.base_url();
    state->apple.two_factor_base = apple.base_url();
    state->apple.developer_services_base = dev.base_url();
    state->apple.extra_trust_anchors = {fa::test_ca().ca_pem};
    state->apple.anisette_servers = {anisette.base_url()};
    state->apple.storage = [this](const std::string& service) -> std::unique_ptr<tandril::util::storage::Storage> {
      auto& store = keychain[service];
      if (!store) store = std::make_shared<tandril_test::MemoryStorage>();
      return std::make_unique<SharedStorage>(store);
    };
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Counts counts() {
    Counts c;
    for (const auto& r : anisette.server().requests()) {
      bool socket = !r.header("Upgrade").empty();
      (socket ? c.provisioning : c.anisette) += 1;
    }
    c.grandslam = static_cast<int>(apple.server().requests().size());
    c.developer = static_cast<int>(dev.server().requests().size());
    for (const fa::HttpsServer* s : {&anisette.server(), &apple.server(), &dev.server()}) {
      auto h = s->handshakes();
      c.handshakes += h.completed;
      c.resumed += h.resumed;
    }
    return c;
  }

  // Runs a command to its end; a code prompt is answered as soon as it shows.
  template <class T>
  T run(vz::Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, keep_outcome(std::move(task), &out), asio::detached);
    while (!out) {
      io.run_one_for(std::chrono::microseconds(200));
      if (vzl::sign_in_status(*state).state == "needsCode") (void)vzl::submit_code(*state, apple.account().device_code);
    }
    io.restart();
    return std::move(*out);
  }

  void sign_in() {
    auto got = run(vzl::sign_in_command(*app, apple.account().email, apple.account().password, false));
    if (!got) {
      std::fprintf(stderr, "sign-in failed: %s\n", got.error().message().c_str());
      std::exit(1);
    }
  }

  fs::path dir;
  asio::io_context io;
  vz::platform::testing::FakeShell shell;
  std::shared_ptr<vzl::AppState> state;
  std::unique_ptr<vzl::AppHandle> app;
  std::map<std::string, std::shared_ptr<tandril_test::MemoryStorage>> keychain;
  fa::FakeGrandSlam apple;
  fa::FakeAnisetteServer anisette;
  fa::FakeDeveloperServices dev;
  fa::FakeDeveloperAssets assets{dev};
};

template <class T>
vz::Task<void> keep_outcome(vz::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

struct Row {
  std::string name;
  Counts counts;                // the first run
  std::optional<Counts> later;  // later runs, when they counted otherwise
  double median_ms = 0, worst_ms = 0;
};

// Runs `measured` `runs` times; `prepare` makes the world it runs in (and may
// sign in first) outside the measurement.
Row measure(std::string name, int runs, const std::function<std::unique_ptr<World>()>& prepare,
            const std::function<void(World&)>& measured, bool fresh_world_each_run) {
  Row row{std::move(name)};
  std::vector<double> ms;
  std::unique_ptr<World> world;
  for (int i = 0; i < runs; ++i) {
    if (!world || fresh_world_each_run) world = prepare();
    Counts before = world->counts();
    auto start = Clock::now();
    measured(*world);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    Counts seen = world->counts() - before;
    if (i == 0) {
      row.counts = seen;
    } else if (!(seen == row.counts)) {
      row.later = seen;
    }
  }
  std::sort(ms.begin(), ms.end());
  row.median_ms = ms[ms.size() / 2];
  row.worst_ms = ms.back();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto fresh = [](bool two_factor) { return [two_factor] { return std::make_unique<World>(two_factor); }; };
  auto signed_in = [](bool two_factor) {
    return [two_factor] {
      auto w = std::make_unique<World>(two_factor);
      w->sign_in();
      return w;
    };
  };
  auto sign_in = [](World& w) { w.sign_in(); };

  std::vector<Row> rows;
  rows.push_back(measure("sign-in, no two-factor", runs, signed_in(false), sign_in, false));
  rows.push_back(measure("sign-in, two-factor code", runs, signed_in(true),
                         [](World& w) {
                           w.apple.forget_second_factor();
                           w.sign_in();
                         },
                         false));
  rows.push_back(measure("first sign-in, provisioning + code", runs, fresh(true), sign_in, true));
  rows.push_back(measure("first sign-in, provisioning only", runs, fresh(false), sign_in, true));
  rows.push_back(measure("session reuse (younger than 6 h)", runs, signed_in(false),
                         [](World& w) {
                           auto slot = w.run(vzl::ensure_signed_in(*w.app, false));
                           if (!slot) std::exit(1);
                         },
                         false));
  rows.push_back(measure("list certificates, signed in", runs, signed_in(false),
                         [](World& w) {
                           auto listed = w.run(vzl::list_certificates_command(*w.app));
                           if (!listed) {
                             std::fprintf(stderr, "listing failed: %s\n", listed.error().message().c_str());
                             std::exit(1);
                           }
                         },
                         false));

  std::printf("Sign-in requests as the loopback fakes see them (%d runs each)\n", runs);
  std::printf("%-36s %8s %6s %9s %9s %10s %9s %9s\n", "", "anisette", "socket", "GrandSlam", "developer",
              "TLS (res.)", "median ms", "worst ms");
  auto print = [](const std::string& name, const Counts& c, const std::string& times) {
    std::string tls = std::to_string(c.handshakes) + " (" + std::to_string(c.resumed) + ")";
    std::printf("%-36s %8d %6d %9d %9d %10s%s\n", name.c_str(), c.anisette, c.provisioning, c.grandslam, c.developer,
                tls.c_str(), times.c_str());
  };
  for (const Row& r : rows) {
    char times[64];
    std::snprintf(times, sizeof times, " %9.1f %9.1f", r.median_ms, r.worst_ms);
    print(r.name, r.counts, times);
    if (r.later) print("  later runs", *r.later, "");
  }
  return 0;
}
