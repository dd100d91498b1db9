#include "fakes/phone/phone_services.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include "fakes/phone/trust_dialog.hpp"

namespace fakes::phone {
namespace fs = std::filesystem;

namespace {

// AFC wire format: a 40-byte header of five little-endian 64-bit numbers.
constexpr uint64_t kMagic = 0x4141504C36414643ull;  // "CFA6LPAA"
constexpr size_t kHeader = 40;
enum : uint64_t {
  kOpStatus = 1,
  kOpData = 2,
  kOpReadDir = 3,
  kOpRemovePath = 8,
  kOpMakeDir = 9,
  kOpFileOpen = 13,
  kOpFileOpenRes = 14,
  kOpWrite = 16,
  kOpFileClose = 20,
  kOpRemovePathAndContents = 34,
};
enum : uint64_t {
  kStSuccess = 0,
  kStUnknownError = 1,
  kStInvalidArg = 7,
  kStObjectNotFound = 8,
  kStObjectIsDir = 9,
  kStPermDenied = 10,
  kStOpNotSupported = 15,
  kStObjectExists = 16,
  kStIoError = 20,
  kStDirNotEmpty = 33,
  kStInvalidMagic = 35,
};

uint64_t get64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string afc_packet(uint64_t num, uint64_t op, std::string_view header_payload, std::string_view payload) {
  std::string out;
  out.reserve(kHeader + header_payload.size() + payload.size());
  put64(out, kMagic);
  put64(out, kHeader + header_payload.size() + payload.size());
  put64(out, kHeader + header_payload.size());
  put64(out, num);
  put64(out, op);
  out.append(header_payload);
  out.append(payload);
  return out;
}

std::string status_packet(uint64_t num, uint64_t code) {
  std::string code_bytes;
  put64(code_bytes, code);
  return afc_packet(num, kOpStatus, code_bytes, "");
}

// A phone path inside `root`; none when it would leave it.
std::optional<fs::path> inside(const fs::path& root, std::string_view path) {
  fs::path out = root;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

uint64_t status_of(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return kStObjectNotFound;
  if (ec == std::errc::directory_not_empty) return kStDirNotEmpty;
  if (ec == std::errc::file_exists) return kStObjectExists;
  if (ec == std::errc::is_a_directory) return kStObjectIsDir;
  if (ec == std::errc::permission_denied) return kStPermDenied;
  return kStIoError;
}

// The open file that a request's header payload names.
std::map<uint64_t, int>::iterator find_open(std::map<uint64_t, int>& files, const std::string& header_payload) {
  return header_payload.size() >= 8 ? files.find(get64(header_payload.data())) : files.end();
}

bool write_fully(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

vz::PlistDict dict(std::initializer_list<std::pair<const char*, vz::Plist>> items) {
  vz::PlistDict d;
  for (const auto& [k, v] : items) d.set(k, v);
  return d;
}

// One request of a property-list service; none when the stream ended.
vz::Task<std::optional<vz::PlistDict>> read_dict(FakeConn& s) {
  auto message = co_await s.read_message();
  if (!message || !message->as_dict()) co_return std::nullopt;
  co_return std::move(*message->as_dict());
}

// An app's Info.plist; none when it cannot be read.
std::optional<vz::Plist> read_info(const fs::path& app) {
  std::ifstream in(app / "Info.plist", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto info = vz::parse_plist(bytes);
  if (!info || !info->as_dict()) return std::nullopt;
  return std::move(*info);
}

// What Lookup tells about an installed app.
vz::PlistDict app_attributes(const std::string& bundle_id, const vz::Plist& info, const fs::path& path) {
  vz::PlistDict attributes;
  attributes.set("CFBundleIdentifier", bundle_id);
  for (const char* key : {"CFBundleName", "CFBundleShortVersionString", "CFBundleVersion"}) {
    if (const vz::Plist* v = info.get(key)) attributes.set(key, *v);
  }
  attributes.set("ApplicationType", "User");
  attributes.set("Path", path.string());
  return attributes;
}

// A bundle id that can name a folder of its own.
bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

FakePhoneServices::FakePhoneServices(fs::path folder) : folder_(std::move(folder)) {
  fs::create_directories(afc_root());
  fs::create_directories(crash_root());
  fs::create_directories(installed_root());
  // Apps installed in an earlier run of the phone: installed/<bundle id>/<name>.app
  std::error_code ec;
  for (const auto& owner : fs::directory_iterator(installed_root(), ec)) {
    for (const auto& app : fs::directory_iterator(owner.path(), ec)) {
      auto info = read_info(app.path());
      std::string bundle_id = owner.path().filename().string();
      if (info) installed_[bundle_id] = app_attributes(bundle_id, *info, app.path());
    }
  }
}

namespace {
vz::Task<void> serve_one(std::shared_ptr<FakePhoneServices> services, std::string service, FakeConn& conn) {
  co_await services->serve(service, conn);
}
}  // namespace

void install_phone_services(FakePhone& phone, std::shared_ptr<FakePhoneServices> services,
                            std::set<std::string> tls_services) {
  for (std::string_view name : {kFakeAfc, kFakeCrashReports, kFakeInstallationProxy, kFakeMisagent, kFakeHeartbeat,
                                kFakeAmfi}) {
    std::string service(name);
    ServiceSpec spec;
    spec.tls = tls_services.contains(service);
    spec.handler = [services, service](std::shared_ptr<FakePhone>, FakeConn& conn) {
      return serve_one(services, service, conn);
    };
    phone.add_service(service, std::move(spec));
  }
}

vz::Task<void> FakePhoneServices::serve(std::string_view service, FakeConn& stream) {
  if (service == kFakeAfc) co_return co_await serve_afc(stream, afc_root());
  if (service == kFakeCrashReports) co_return co_await serve_afc(stream, crash_root());
  if (service == kFakeInstallationProxy) co_return co_await serve_installation_proxy(stream);
  if (service == kFakeMisagent) co_return co_await serve_misagent(stream);
  if (service == kFakeHeartbeat) co_return co_await serve_heartbeat(stream);
  if (service == kFakeAmfi) co_return co_await serve_amfi(stream);
}

// --- AFC -------------------------------------------------------------------

vz::Task<void> FakePhoneServices::serve_afc(FakeConn& s, fs::path root) {
  std::map<uint64_t, int> open_files;
  uint64_t next_handle = 1;
  char head[kHeader];
  std::string header_payload;
  std::string payload;
  for (;;) {
    if (!co_await s.read_exact(head, kHeader)) break;
    const uint64_t magic = get64(head);
    const uint64_t entire = get64(head + 8);
    const uint64_t hp_len = get64(head + 16);
    const uint64_t num = get64(head + 24);
    const uint64_t op = get64(head + 32);
    if (magic != kMagic || hp_len < kHeader || entire < hp_len || entire > (64ull << 20)) {
      std::string reply = status_packet(num, kStInvalidMagic);
      co_await s.write_all(reply);
      break;
    }
    header_payload.resize(hp_len - kHeader);
    payload.resize(entire - hp_len);
    if (!header_payload.empty() && !co_await s.read_exact(header_payload.data(), header_payload.size())) break;
    if (!payload.empty() && !co_await s.read_exact(payload.data(), payload.size())) break;

    std::string reply;
    std::error_code ec;
    switch (op) {
      case kOpReadDir: {
        auto dir = inside(root, header_payload);
        if (!dir || !fs::is_directory(*dir, ec)) {
          reply = status_packet(num, kStObjectNotFound);
          break;
        }
        std::string names(".\0..\0", 5);
        for (const auto& entry : fs::directory_iterator(*dir, ec)) {
          names += entry.path().filename().string();
          names.push_back('\0');
        }
        reply = ec ? status_packet(num, status_of(ec)) : afc_packet(num, kOpData, "", names);
        break;
      }
      case kOpMakeDir: {
        auto dir = inside(root, header_payload);
        if (!dir) {
          reply = status_packet(num, kStPermDenied);
          break;
        }
        fs::create_directories(*dir, ec);
        reply = status_packet(num, ec ? status_of(ec) : kStSuccess);
        break;
      }
      case kOpFileOpen: {
        if (header_payload.size() < 8) {
          reply = status_packet(num, kStInvalidArg);
          break;
        }
        const uint64_t mode = get64(header_payload.data());
        auto file = inside(root, std::string_view(header_payload).substr(8));
        if (!file) {
          reply = status_packet(num, kStPermDenied);
          break;
        }
        int flags = mode == 1 ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
        int fd = ::open(file->c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
          reply = status_packet(num, status_of(std::error_code(errno, std::generic_category())));
          break;
        }
        uint64_t handle = next_handle++;
        open_files[handle] = fd;
        std::string handle_bytes;
        put64(handle_bytes, handle);
        reply = afc_packet(num, kOpFileOpenRes, handle_bytes, "");
        break;
      }
      case kOpWrite: {
        auto it = find_open(open_files, header_payload);
        if (it == open_files.end()) {
          reply = status_packet(num, kStInvalidArg);
          break;
        }
        reply = status_packet(num, write_fully(it->second, payload.data(), payload.size()) ? kStSuccess : kStIoError);
        break;
      }
      case kOpFileClose: {
        auto it = find_open(open_files, header_payload);
        if (it == open_files.end()) {
          reply = status_packet(num, kStInvalidArg);
          break;
        }
        ::close(it->second);
        open_files.erase(it);
        reply = status_packet(num, kStSuccess);
        break;
      }
      case kOpRemovePath:
      case kOpRemovePathAndContents: {
        auto target = inside(root, header_payload);
        if (!target || *target == root) {
          reply = status_packet(num, kStPermDenied);
          break;
        }
        if (!fs::exists(fs::symlink_status(*target, ec))) {
          reply = status_packet(num, kStObjectNotFound);
          break;
        }
        if (op == kOpRemovePath) {
          fs::remove(*target, ec);
        } else {
          fs::remove_all(*target, ec);
        }
        reply = status_packet(num, ec ? status_of(ec) : kStSuccess);
        break;
      }
      default:
        reply = status_packet(num, kStOpNotSupported);
    }
    if (!co_await s.write_all(reply)) break;
  }
  for (auto& [handle, fd] : open_files) ::close(fd);
}

// --- Installation proxy ----------------------------------------------------

void FakePhoneServices::set_install_progress(std::vector<uint64_t> percents) {
  std::lock_guard lock(mu_);
  install_progress_ = std::move(percents);
}

void FakePhoneServices::set_install_failure(std::optional<FakeInstallFailure> failure) {
  std::lock_guard lock(mu_);
  install_failure_ = std::move(failure);
}

void FakePhoneServices::add_installed_app(std::string bundle_id, vz::PlistDict attributes) {
  std::lock_guard lock(mu_);
  installed_[std::move(bundle_id)] = std::move(attributes);
}

std::map<std::string, vz::PlistDict> FakePhoneServices::installed_apps() const {
  std::lock_guard lock(mu_);
  return installed_;
}

vz::PlistDict FakePhoneServices::lookup(const vz::PlistDict& request) const {
  std::string type = "Any";
  std::optional<std::set<std::string>> wanted;
  if (const vz::Plist* options = request.find("ClientOptions"); options && options->as_dict()) {
    if (const vz::Plist* t = options->get("ApplicationType"); t && t->as_string()) type = *t->as_string();
    if (const vz::Plist* ids = options->get("BundleIDs"); ids && ids->as_array()) {
      wanted.emplace();
      for (const vz::Plist& id : *ids->as_array()) {
        if (id.as_string()) wanted->insert(*id.as_string());
      }
    }
  }
  vz::PlistDict result;
  std::lock_guard lock(mu_);
  for (const auto& [id, attributes] : installed_) {
    if (wanted && !wanted->contains(id)) continue;
    const vz::Plist* app_type = attributes.find("ApplicationType");
    if (type != "Any" && (!app_type || !app_type->as_string() || *app_type->as_string() != type)) continue;
    result.set(id, attributes);
  }
  return dict({{"LookupResult", result}, {"Status", "Complete"}});
}

vz::PlistDict FakePhoneServices::install(const vz::PlistDict& request) {
  const vz::Plist* path = request.find("PackagePath");
  auto app = path && path->as_string() ? inside(afc_root(), *path->as_string()) : std::nullopt;
  std::error_code ec;
  if (!app || !fs::is_directory(*app, ec)) {
    return dict({{"Error", "PackageInspectionFailed"}, {"ErrorDescription", "Failed to find the package to install"}});
  }
  auto info = read_info(*app);
  const vz::Plist* id = info ? info->get("CFBundleIdentifier") : nullptr;
  if (!id || !id->as_string() || !usable_name(*id->as_string())) {
    return dict({{"Error", "PackageInspectionFailed"}, {"ErrorDescription", "Failed to get the bundle identifier"}});
  }
  const std::string bundle_id = *id->as_string();
  fs::path target = installed_root() / bundle_id;
  fs::remove_all(target, ec);
  fs::create_directories(target, ec);
  fs::copy(*app, target / app->filename(), fs::copy_options::recursive, ec);
  if (ec) return dict({{"Error", "InstallFailed"}, {"ErrorDescription", ec.message()}});
  add_installed_app(bundle_id, app_attributes(bundle_id, *info, target / app->filename()));
  return dict({{"Status", "Complete"}});
}

namespace {
constexpr std::string_view kSteps[] = {"CreatingStagingDirectory", "VerifyingApplication",
                                       "GeneratingApplicationMap"};

// (Kept out of the coroutines: GCC 12 cannot hold initializer lists in a frame.)
vz::PlistDict progress_step(uint64_t percent, size_t index) {
  return dict({{"PercentComplete", percent}, {"Status", std::string(kSteps[std::min<size_t>(index, 2)])}});
}

vz::PlistDict error_reply(const char* error) { return dict({{"Error", error}}); }
}  // namespace

vz::Task<void> FakePhoneServices::serve_installation_proxy(FakeConn& s) {
  for (;;) {
    auto request = co_await read_dict(s);
    if (!request) co_return;
    const vz::Plist* command = request->find("Command");
    const std::string name = command && command->as_string() ? *command->as_string() : "";
    if (name == "Lookup") {
      if (!co_await s.write_message(vz::Plist(lookup(*request)))) co_return;
    } else if (name == "Install") {
      std::vector<uint64_t> steps;
      std::optional<FakeInstallFailure> failure;
      {
        std::lock_guard lock(mu_);
        steps = install_progress_;
        failure = install_failure_;
      }
      for (size_t i = 0; i < steps.size(); ++i) {
        vz::PlistDict step = progress_step(steps[i], i);
        if (!co_await s.write_message(vz::Plist(step))) co_return;
        if (failure) break;  // the failure follows the first step
      }
      vz::PlistDict end;
      if (failure) {
        if (!failure->error.empty()) end.set("Error", failure->error);
        end.set("ErrorDescription", failure->description);
      } else {
        end = install(*request);
      }
      if (!co_await s.write_message(vz::Plist(end))) co_return;
    } else {
      if (!co_await s.write_message(vz::Plist(error_reply("UnknownCommand")))) co_return;
    }
  }
}

// --- Profile agent ---------------------------------------------------------

void FakePhoneServices::set_profiles(std::vector<std::string> profiles) {
  std::lock_guard lock(mu_);
  profiles_ = std::move(profiles);
}

vz::Task<void> FakePhoneServices::serve_misagent(FakeConn& s) {
  for (;;) {
    auto request = co_await read_dict(s);
    if (!request) co_return;
    const vz::Plist* type = request->find("MessageType");
    vz::PlistDict reply;
    if (type && type->as_string() && *type->as_string() == "CopyAll") {
      vz::PlistArray payload;
      {
        std::lock_guard lock(mu_);
        for (const auto& p : profiles_) payload.push_back(vz::Plist::data(p));
      }
      reply.set("Payload", std::move(payload));
      reply.set("Status", 0);
    } else {
      reply.set("Status", 1);
    }
    if (!co_await s.write_message(vz::Plist(reply))) co_return;
  }
}

// --- Heartbeat -------------------------------------------------------------

void FakePhoneServices::set_heartbeat_plan(FakeHeartbeatPlan plan) {
  std::lock_guard lock(mu_);
  heartbeat_plan_ = std::move(plan);
}

std::vector<vz::PlistDict> FakePhoneServices::heartbeat_answers() const {
  std::lock_guard lock(mu_);
  return heartbeat_answers_;
}

vz::Task<void> FakePhoneServices::serve_heartbeat(FakeConn& s) {
  FakeHeartbeatPlan plan;
  {
    std::lock_guard lock(mu_);
    plan = heartbeat_plan_;
  }
  for (const vz::PlistDict& message : plan.messages) {
    if (!co_await s.write_message(vz::Plist(message))) co_return;
    auto answer = co_await read_dict(s);
    if (!answer) co_return;
    std::lock_guard lock(mu_);
    heartbeat_answers_.push_back(std::move(*answer));
  }
  if (plan.repeat_every && !plan.messages.empty()) {
    for (;;) {
      co_await vz::sleep_for(*plan.repeat_every);
      if (!co_await s.write_message(vz::Plist(plan.messages.back()))) co_return;
      auto answer = co_await read_dict(s);
      if (!answer) co_return;
      std::lock_guard lock(mu_);
      heartbeat_answers_.push_back(std::move(*answer));
    }
  }
  if (plan.stay_silent_after) {
    // Until the computer hangs up.
    while (co_await read_dict(s)) {
    }
  }
}

// --- AMFI ------------------------------------------------------------------

bool FakePhoneServices::developer_mode_revealed() const {
  std::lock_guard lock(mu_);
  return developer_mode_revealed_;
}

std::vector<std::string> FakePhoneServices::trusted_profiles() const {
  std::lock_guard lock(mu_);
  return trusted_profiles_;
}

void FakePhoneServices::set_trust_status(bool status) {
  std::lock_guard lock(mu_);
  trust_status_ = status;
}

vz::Task<void> FakePhoneServices::serve_amfi(FakeConn& s) {
  for (;;) {
    auto request = co_await read_dict(s);
    if (!request) co_return;
    const vz::Plist* action = request->find("action");
    auto code = action ? action->as_int() : std::nullopt;
    vz::PlistDict reply;
    if (code == 0) {
      std::lock_guard lock(mu_);
      developer_mode_revealed_ = true;
      reply.set("success", true);
    } else if (code == 4) {
      const vz::Plist* uuid = request->find("input_profile_uuid");
      std::lock_guard lock(mu_);
      if (uuid && uuid->as_string()) trusted_profiles_.push_back(*uuid->as_string());
      reply.set("success", true);
      reply.set("status", trust_status_);
    } else {
      reply.set("Error", "InvalidArgument");
    }
    if (!co_await s.write_message(vz::Plist(reply))) co_return;
  }
}

void add_standard_services(FakePhone& phone, const std::string& trust, int trust_after) {
  auto dialog = std::make_shared<FakeTrustDialog>();
  dialog->set(trust == "denied" ? TrustAnswer::Denied : trust == "pending" ? TrustAnswer::Pending : TrustAnswer::Accepted,
              trust_after);
  install_trust_dialog(phone, dialog);
  if (phone.info().folder.empty()) return;
  auto services = std::make_shared<FakePhoneServices>(phone.info().folder);
  vz::PlistDict marco;
  marco.set("Command", "Marco");
  marco.set("Interval", 10);
  services->set_heartbeat_plan({{marco}, false, std::chrono::seconds(10)});
  install_phone_services(phone, services, {std::string(kFakeHeartbeat)});
}

}  // namespace fakes::phone
