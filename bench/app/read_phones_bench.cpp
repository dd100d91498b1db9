// Reads the phone list from 1, 3 and 5 simulated phones behind the simulated
// multiplexer, from 3 phones beside one that never answers, and from 1 and 8
// phones that take 20 ms for each reply, and prints the wall time of a read
// (the first, median and worst) and the TLS sessions that a read opens on the
// phones. The first read of 8 slow phones should cost at most 1.5 times the
// first read of one of them:
//   app_read_phones_bench [reads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include "app/phones/devices.hpp"
#include "app/phones/mux.hpp"
#include "app/state.hpp"
#include "fakes/phone/mux.hpp"
#include "fakes/phone/phone.hpp"
#include "fakes/phone/phone_services.hpp"
#include "ostrel/tls_contexts.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace vzl = velto_zozevadir_lib;
using Clock = std::chrono::steady_clock;

// Adds up the StartSession requests that the phones have logged since they were created. It is a
// running total, so the cost of one read is the difference between a count taken before it and one
// taken after.
int sessions(const std::vector<std::shared_ptr<fakes::phone::FakePhone>>& phones) {
  int n = 0;
  for (const auto& p : phones) {
    for (const auto& r : p->requests()) {
      const vz::Plist* t = r.find("Request");
      if (t && t->as_string() && *t->as_string() == "StartSession") ++n;
    }
  }
  return n;
}

// The first read is kept apart from the later ones: median_ms and worst_ms cover only the later
// reads, and sessions_later and contexts_later are averages per later read. With 0 later reads
// these four stay 0.
struct Figures {
  double first_ms = 0, median_ms = 0, worst_ms = 0;
  double sessions_first = 0, sessions_later = 0, contexts_later = 0;
  size_t listed = 0;
};

// Builds a new multiplexer, phones and AppState for each call, so that the first read starts from
// a new state. It changes an environment variable and the multiplexer choice of the whole process,
// so calls must run one after another.
Figures measure(int phones, bool one_silent, int reads, std::chrono::milliseconds reply_delay) {
  fs::path dir = fs::temp_directory_path() / ("vz-bench-phones-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  asio::io_context io;
  auto mux = fakes::phone::FakeMux::create(io.get_executor());
  std::string socket = (dir / "mux.sock").string();
  mux->listen_unix(socket);
  ::setenv("USBMUXD_SOCKET_ADDRESS", socket.c_str(), 1);
  // The variable must be set before this pair of calls, so that the choice is made anew with this
  // run's socket in place.
  vzl::reset_mux_choice_for_tests();
  vzl::choose_mux();

  std::vector<std::shared_ptr<fakes::phone::FakePhone>> all;
  int total = phones + (one_silent ? 1 : 0);
  for (int i = 0; i < total; ++i) {
    fakes::phone::PhoneInfo info;
    // Starting at 10 keeps the suffix at two digits, so each udid has the same length: 8 phones
    // end in 10 to 17. The host ids below use the same suffix.
    info.udid = "00008110-00000000000000" + std::to_string(10 + i);
    info.folder = dir / info.udid;
    auto phone = fakes::phone::FakePhone::create(info);
    fakes::phone::install_phone_services(*phone, std::make_shared<fakes::phone::FakePhoneServices>(info.folder));
    mux->attach({phone, static_cast<uint32_t>(i + 1), "USB", std::nullopt});
    mux->pair_records()[info.udid] =
        vz::plist_to_xml(vz::Plist(phone->pair_new_host("5B1E6C1A-2F0D-4E47-9C1E-7D0A3B2C1D" + std::to_string(10 + i),
                                                        mux->buid()))).value();
    phone->switches().reply_delay = reply_delay;
    // The silent phone comes on top of `phones` and is the last one: with 3 phones, total is 4 and
    // index 3 never answers.
    if (one_silent && i == total - 1) phone->switches().silent = true;
    all.push_back(phone);
  }
  fs::create_directories(dir / "data");
  auto state = vzl::AppState::load(dir / "data", io.get_executor());

  // Drives io on this thread until the read's completion handler sets done. Stepping with run_one
  // ends the loop then, even if the fakes still have work pending on io. A failed read, or one
  // that throws, is still timed and reports 0 listed.
  auto read_once = [&]() -> std::pair<double, size_t> {
    bool done = false;
    size_t listed = 0;
    auto start = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> vz::Task<void> {
          auto r = co_await vzl::read_phones(*state);
          listed = r ? r->size() : 0;
        },
        [&](std::exception_ptr) { done = true; });
    // An io_context that ran out of work stays stopped, and run_one would then return at once
    // without running the new coroutine.
    io.restart();
    while (!done) io.run_one();
    return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), listed};
  };

  Figures f;
  int before = sessions(all);
  auto [first, listed] = read_once();
  f.first_ms = first;
  f.listed = listed;
  f.sessions_first = sessions(all) - before;
  std::vector<double> times;
  // Both counts are taken again after the first read, so that its sessions and contexts stay out
  // of the later averages: 60 more sessions over 20 reads give 3.0.
  before = sessions(all);
  size_t contexts_before = ostrel::tls_client_contexts_built();
  for (int i = 0; i < reads; ++i) times.push_back(read_once().first);
  f.sessions_later = reads ? double(sessions(all) - before) / reads : 0;
  f.contexts_later = reads ? double(ostrel::tls_client_contexts_built() - contexts_before) / reads : 0;
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    // For an even count this is the upper of the two middle values: of 20 sorted times, index 10.
    f.median_ms = times[times.size() / 2];
    f.worst_ms = times.back();
  }
  for (auto& p : all) p->stop();
  mux->stop();
  // Lets the handlers that stopping leaves behind run while the objects they may use still exist.
  io.run_for(std::chrono::milliseconds(50));
  fs::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int reads = argc > 1 ? std::atoi(argv[1]) : 20;
  std::printf("%-24s %6s %10s %10s %10s %14s %14s %16s\n", "phones", "listed", "first ms", "median ms", "worst ms",
              "TLS 1st read", "TLS per read", "contexts built");
  // The slower rows cap their later reads at 3 or 5 to keep the run short; rows without a delay
  // get 0 ms.
  struct Run {
    const char* label;
    int phones;
    bool silent;
    int reads;
    std::chrono::milliseconds delay{0};
  } runs[] = {
      {"1", 1, false, reads},
      {"3", 3, false, reads},
      {"5", 5, false, reads},
      {"3 + 1 never answering", 3, true, std::min(reads, 3)},
      {"1, 20 ms replies", 1, false, std::min(reads, 5), std::chrono::milliseconds(20)},
      {"8, 20 ms replies", 8, false, std::min(reads, 5), std::chrono::milliseconds(20)},
  };
  double first_one_slow = 0, first_eight_slow = 0;
  for (const auto& r : runs) {
    Figures f = measure(r.phones, r.silent, r.reads, r.delay);
    // The delay is tested too because the plain "1" row also has one phone.
    if (r.delay.count() && r.phones == 1) first_one_slow = f.first_ms;
    if (r.delay.count() && r.phones == 8) first_eight_slow = f.first_ms;
    std::printf("%-24s %6zu %10.1f %10.1f %10.1f %14.0f %14.1f %16.1f\n", r.label, f.listed, f.first_ms, f.median_ms,
                f.worst_ms, f.sessions_first, f.sessions_later, f.contexts_later);
  }
  std::printf("(a read costs about its slowest phone: a phone that never answers adds its read limit once, not to each phone after it; "
              "contexts built: per later read, 0 when each pair record's context is kept)\n");
  // Guards the division. The ratio is only printed: the exit status is 0 even above 1.5.
  if (first_one_slow > 0)
    std::printf("first read of 8 phones with 20 ms replies: %.2f times the first read of one (at most 1.5)\n",
                first_eight_slow / first_one_slow);
  return 0;
}
