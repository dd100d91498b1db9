/*
 * Decides which multiplexer serves the phones, opens connections to it and builds the providers
 * that other code uses to talk to a phone. choose_mux stores a choice, mux_address turns it into
 * an address, and open_mux connects there; open_phone_over_mux and provider_for_phone build on
 * that. The choice, the starting flag and the system root share one mutex, taken shared for
 * reading and exclusively for writing. Until choose_mux has run, mux_starting stays true and the
 * default choice is used.
 */
#include "app/phones/mux.hpp"

#include <cstdlib>
#include <shared_mutex>

#include <fmt/format.h>

#include "app/clock.hpp"
#include "app/errors.hpp"
#include "app/host.hpp"
#include "app/snapshot_json.hpp"
#include "platform/mux_service.hpp"
#include "vz/log.hpp"
#include "vz/utf8.hpp"

namespace velto_zozevadir_lib {

namespace {

constexpr std::string_view kTarget = "velto_zozevadir_lib::mux";

std::shared_mutex g_choice_mu;
MuxChoice g_choice;
bool g_starting = true;
// The root under which the system's multiplexer lives ("/" but in tests).
std::filesystem::path g_system_root = "/";

// USBMUXD_SOCKET_ADDRESS when it is present and valid text.
std::optional<std::string> socket_address_variable() {
  const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS");
  // Text that is not valid UTF-8 counts as unset, so choose_mux then picks System.
  if (!v || !vz::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

const char* mux_path_name(const MuxChoice& c) {
  switch (c.kind) {
    case MuxChoiceKind::System: return "system";
    case MuxChoiceKind::Apple: return "apple";
    case MuxChoiceKind::BuiltIn: return "builtIn";
    case MuxChoiceKind::Custom: return "custom";
    case MuxChoiceKind::Unavailable: return "none";
  }
  return "none";
}

std::string mux_debug_text(const MuxChoice& c) {
  switch (c.kind) {
    case MuxChoiceKind::System: return "System";
    case MuxChoiceKind::Apple: return "Apple";
    case MuxChoiceKind::BuiltIn: return fmt::format("BuiltIn({})", c.port);
    case MuxChoiceKind::Custom: return "Custom";
    case MuxChoiceKind::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

void to_json(vz::Json& j, const MuxStatus& s) {
  j = vz::Json::object();
  j["helperError"] = snapshot_json::text_or_null(s.helperError);
  j["path"] = s.path;
  j["appleDeviceSeconds"] = s.appleDeviceSeconds;
  j["appleDevice"] = s.appleDevice;
  j["appleDriver"] = s.appleDriver;
  j["muxInterface"] = s.muxInterface;
  j["eventHeld"] = s.eventHeld;
  j["starting"] = s.starting;
}

void choose_mux() {
  // VELTO_ZOZEVADIR_BUILTIN_MUX has no effect on this platform.
  MuxChoice next{socket_address_variable() ? MuxChoiceKind::Custom : MuxChoiceKind::System, 0};
  std::unique_lock lock(g_choice_mu);
  // Comparing first means repeated calls log only real changes. The starting flag is cleared
  // either way, since even an unchanged choice is now a decided one.
  if (next != g_choice) {
    vz::log::info(kTarget, "iPhone connection: {} (was {})", mux_debug_text(next), mux_debug_text(g_choice));
    g_choice = next;
  }
  g_starting = false;
}

MuxChoice mux_choice() {
  std::shared_lock lock(g_choice_mu);
  return g_choice;
}

bool mux_starting() {
  std::shared_lock lock(g_choice_mu);
  return g_starting;
}

void reset_mux_choice_for_tests() {
  std::unique_lock lock(g_choice_mu);
  g_choice = MuxChoice{};
  g_starting = true;
  g_system_root = "/";
}

void set_system_root_for_tests(std::filesystem::path root) {
  std::unique_lock lock(g_choice_mu);
  g_system_root = std::move(root);
}

bool mux_starts_on_demand() {
  std::filesystem::path root;
  {
    // The root is copied so that the lock is released before the platform is queried, and a slow
    // lookup cannot hold up choose_mux.
    std::shared_lock lock(g_choice_mu);
    if (g_choice.kind != MuxChoiceKind::System) return false;
    root = g_system_root;
  }
  return vz::platform::system_mux_on_demand(root);
}

ostrel::MuxAddress mux_address() {
  // mux_choice takes and releases the lock itself. Keep this call outside the lock taken further
  // down, because a shared_mutex must not be locked again by a thread that already holds it.
  MuxChoice c = mux_choice();
  if (c.kind == MuxChoiceKind::BuiltIn) {
    return ostrel::MuxAddress::tcp({boost::asio::ip::make_address_v4("127.0.0.1"), c.port});
  }
  if (c.kind == MuxChoiceKind::Custom) {
    // The variable is read afresh because the choice stores only its kind. If it has gone since
    // choose_mux ran, the default address is used.
    auto v = socket_address_variable();
    if (!v) return ostrel::MuxAddress::default_address();
    return ostrel::MuxAddress::parse(*v);
  }
  std::shared_lock lock(g_choice_mu);
  // The right-hand path has no leading slash on purpose: joining an absolute path would replace
  // the root. With a root of /tmp/t the socket is /tmp/t/var/run/usbmuxd.
  if (g_system_root != "/") return ostrel::MuxAddress::unix_socket((g_system_root / "var/run/usbmuxd").string());
  return ostrel::MuxAddress::default_address();
}

// Fills in only the path and the starting flag, both under one lock so they belong together; the
// other fields keep their defaults from MuxStatus.
MuxStatus mux_status() {
  std::shared_lock lock(g_choice_mu);
  MuxStatus s;
  s.path = mux_path_name(g_choice);
  s.starting = g_starting;
  return s;
}

vz::Task<vz::Result<ostrel::MuxConnection>> open_mux() {
  auto addr = mux_address();
  co_return co_await ostrel::with_limit(addr.connect(0, phone_clock::scaled(kMuxLimit)),
                                        phone_clock::scaled(kMuxLimit));
}

ostrel::UsbmuxdProvider mux_provider_for(const ostrel::MuxDevice& device, const ostrel::MuxAddress& addr) {
  return ostrel::UsbmuxdProvider(addr, device.device_id, device.udid, device.device_id, kProgramLabel);
}

// The udid must match exactly. A device list that fails or runs out of time gives the same
// PhoneDisconnected answer as a list without the phone, while a failed connection is reported as
// an unreachable multiplexer.
vz::Task<vz::Result<ostrel::UsbmuxdProvider>> open_phone_over_mux(std::string udid) {
  auto conn = co_await open_mux();
  if (!conn) co_return user_error(mux_unreachable_error());
  auto list = co_await ostrel::with_limit(conn->list_devices(), phone_clock::scaled(kMuxLimit));
  if (list) {
    for (const auto& d : *list) {
      if (d.udid == udid) co_return mux_provider_for(d, mux_address());
    }
  }
  co_return user_error(Sentence::PhoneDisconnected);
}

std::string PhoneProvider::debug_text() const {
  if (const auto* d = std::get_if<ostrel::TcpProvider>(&inner_)) return "Direct(" + d->debug_text() + ")";
  return "Mux(" + std::get<ostrel::UsbmuxdProvider>(inner_).debug_text() + ")";
}

// The reference points into this object's variant, so it must not outlive the PhoneProvider.
const ostrel::OstrelProvider& PhoneProvider::inner() const {
  if (const auto* d = std::get_if<ostrel::TcpProvider>(&inner_)) return *d;
  return std::get<ostrel::UsbmuxdProvider>(inner_);
}

vz::Task<vz::Result<ostrel::DeviceConnection>> PhoneProvider::connect(uint16_t port) const {
  return inner().connect(port);
}

std::string_view PhoneProvider::label() const { return inner().label(); }

vz::Task<vz::Result<ostrel::PairingFile>> PhoneProvider::load_pairing_file() const {
  return inner().load_pairing_file();
}

// A phone with an address is reached over TCP, but its pairing record still comes from the
// multiplexer, which therefore has to answer for Wi-Fi phones as well. Failures on that path,
// timeouts included, become LostSightOfPhone.
vz::Task<vz::Result<PhoneProvider>> provider_for_phone(Phone phone) {
  if (phone.address) {
    auto read = [](std::string udid) -> vz::Task<vz::Result<ostrel::PairingFile>> {
      VZ_CO_TRY(auto conn, co_await open_mux());
      co_return co_await conn.read_pair_record(udid);
    };
    // One limit spans both opening the multiplexer and reading the record, so the two steps share
    // the time.
    auto record = co_await ostrel::with_limit(read(phone.udid), phone_clock::scaled(kMuxLimit));
    if (!record) co_return user_error(Sentence::LostSightOfPhone);
    co_return PhoneProvider(ostrel::TcpProvider(*phone.address, std::nullopt, std::move(*record), kProgramLabel));
  }
  auto mux = co_await open_phone_over_mux(phone.udid);
  if (!mux) co_return std::move(mux).error();
  co_return PhoneProvider(std::move(*mux));
}

std::string mux_unreachable_error() { return sentence(Sentence::MuxUnreachable); }

// Passes on just the four listed kinds; errors without an Ostrel kind and errors of other kinds
// are ignored.
void note_mux_error(const vz::Error& error) {
  using O = ostrel::OstrelError;
  auto k = ostrel::kind_of(error);
  if (!k) return;
  if (*k == O::GetProhibited || *k == O::UnknownErrorType || *k == O::ServiceNotFound ||
      *k == O::MalformedCommand) {
    note_mac_update_sign(ostrel::display_text(error));
  }
}

}  // namespace velto_zozevadir_lib
