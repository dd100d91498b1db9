/*
 * Plays the device side of a phone's file transfer, crash report, app installation, profile,
 * heartbeat and AMFI services, with ordinary folders as storage. install_phone_services registers
 * a handler for each service name, and all handlers share one FakePhoneServices, whose serve picks
 * the coroutine for the name. The request-driven coroutines loop over read, act and reply until
 * the stream ends or a write fails, while the heartbeat one speaks first. A package is first
 * uploaded over AFC, and Install then looks for it in that same folder. The installed apps,
 * scripted settings and recorded answers are shared between connections under mu_, while open AFC
 * handles belong to one connection.
 */
#include "fakes/phone/phone_services.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <zip.h>

#include "fakes/phone/app_check.hpp"
#include "fakes/phone/trust_dialog.hpp"

namespace fakes::phone {
namespace fs = std::filesystem;

namespace {

// AFC wire format: a 40-byte header of five little-endian 64-bit numbers.
constexpr uint64_t kMagic = 0x4141504C36414643ull;  // "CFA6LPAA"
constexpr size_t kHeader = 40;
// Operation codes. Status, Data, FileOpenRes and FileTellRes appear only in replies; a request
// that carries one of them gets kStOpNotSupported.
enum : uint64_t {
  kOpStatus = 1,
  kOpData = 2,
  kOpReadDir = 3,
  kOpRemovePath = 8,
  kOpMakeDir = 9,
  kOpGetFileInfo = 10,
  kOpGetDevInfo = 11,
  kOpFileOpen = 13,
  kOpFileOpenRes = 14,
  kOpRead = 15,
  kOpWrite = 16,
  kOpFileSeek = 17,
  kOpFileTell = 18,
  kOpFileTellRes = 19,
  kOpFileClose = 20,
  kOpRenamePath = 24,
  kOpRemovePathAndContents = 34,
};
// The largest packet the phone takes, and the most one Read returns.
constexpr uint64_t kMaxPacket = 64ull << 20;
constexpr uint64_t kMaxRead = 4ull << 20;
enum : uint64_t {
  kStSuccess = 0,
  kStUnknownError = 1,
  kStReadError = 4,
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

// Builds the number from the last byte down, so the result does not depend on the byte order or
// alignment of the host. The cast to unsigned char matters: a plain negative char would set all
// the higher bits. The caller must make sure that eight bytes are there.
uint64_t get64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
// The inverse of get64: 40 is appended as the byte 0x28 followed by seven zero bytes.
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The first length counts everything and the second stops before the payload, so the reader gets
// the payload size by subtraction. A Data reply with 100 bytes carries 140 and 40; a status reply,
// whose code sits in the header payload, carries 48 and 48.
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

// Repeats the request's number so that the client can pair the reply with what it asked.
std::string status_packet(uint64_t num, uint64_t code) {
  std::string code_bytes;
  put64(code_bytes, code);
  return afc_packet(num, kOpStatus, code_bytes, "");
}

// A phone path inside `root`. The phone reads a path as a C string (it ends
// at the first NUL, so a trailing NUL is allowed) and resolves it as if
// `root` were the top of the file system: ".." never climbs above it. None
// for a path that names a link on the way (nothing here makes links, but
// the folder is the test's).
std::optional<fs::path> inside(const fs::path& root, std::string_view path) {
  path = path.substr(0, path.find('\0'));
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes size() so that the text after the last slash is handled too; an empty rest
  // is skipped as a part. "/a/../../b" pushes a, pops it, ignores the second ".." and ends as
  // root/b. An empty path or "/" gives root itself, which callers that delete or rename have to
  // test for.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  fs::path out = root;
  std::error_code ec;
  // Each prefix is checked as it grows, because a link in the middle would carry the later parts
  // out of `root`. A part that does not exist is not a link, so paths about to be created pass.
  // `root` itself is not checked.
  for (const auto& part : parts) {
    out /= part;
    if (fs::is_symlink(fs::symlink_status(out, ec))) return std::nullopt;
  }
  return out;
}

// "key\0value\0" pairs, the form of GetFileInfo and GetDevInfo replies.
void add_pair(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('\0');
  out.append(value);
  out.push_back('\0');
}

// What GetFileInfo tells about a file or folder; none when it is missing.
std::optional<std::string> file_info(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Times go out as decimal nanoseconds since the epoch: 1 s and 5 ns become "1000000005".
  auto ns = [](const struct timespec& t) {
    return std::to_string(static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec));
  };
  std::string out;
  add_pair(out, "st_size", std::to_string(st.st_size));
  add_pair(out, "st_blocks", std::to_string(st.st_blocks));
  add_pair(out, "st_nlink", std::to_string(st.st_nlink));
  // Whatever is neither a folder nor a link is reported as a regular file.
  add_pair(out, "st_ifmt", S_ISDIR(st.st_mode) ? "S_IFDIR" : S_ISLNK(st.st_mode) ? "S_IFLNK" : "S_IFREG");
  add_pair(out, "st_mtime", ns(st.st_mtim));
  // The modification time stands in for the creation time, so this value moves when the file is
  // written.
  add_pair(out, "st_birthtime", ns(st.st_mtim));
  return out;
}

// The open(2) flags of an AFC open mode: r, r+, w, w+, a, a+ (1 to 6).
std::optional<int> open_flags(uint64_t mode) {
  // Modes 1 and 2 do not create, so a missing file fails there. Modes 3 and 4 empty an existing
  // file. In modes 5 and 6 each write lands at the end, wherever a seek has put the position.
  switch (mode) {
    case 1: return O_RDONLY;
    case 2: return O_RDWR;
    case 3: return O_WRONLY | O_CREAT | O_TRUNC;
    case 4: return O_RDWR | O_CREAT | O_TRUNC;
    case 5: return O_WRONLY | O_CREAT | O_APPEND;
    case 6: return O_RDWR | O_CREAT | O_APPEND;
    default: return std::nullopt;
  }
}

// Call this only with an error set: a clear `ec` matches no test and would come out as kStIoError.
// Comparing with std::errc works for codes from the filesystem library and for those made from
// errno. A path that runs through a file, such as a.txt/b, counts as not found.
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
  // A payload too short for a handle gives end(), just like an unknown handle, so callers need one
  // test and get64 does not read past the data.
  return header_payload.size() >= 8 ? files.find(get64(header_payload.data())) : files.end();
}

// write may take only part of the data or be interrupted by a signal, hence the loop. On false,
// some of the bytes may already be in the file. Zero bytes succeed without a system call.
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
  // A message that is not a dict is treated like the end of the stream, so the services stop
  // serving that connection instead of answering it.
  if (!message || !message->as_dict()) co_return std::nullopt;
  co_return std::move(*message->as_dict());
}

// An app's Info.plist; none when it cannot be read.
std::optional<vz::Plist> read_info(const fs::path& app) {
  std::ifstream in(app / "Info.plist", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto info = vz::parse_plist(bytes);
  // Callers look up keys straight away, so a plist with anything but a dict at the top is refused
  // here.
  if (!info || !info->as_dict()) return std::nullopt;
  return std::move(*info);
}

// A UUID made from a name, so that an app keeps its phone-side folders
// across runs of the simulation.
std::string name_uuid(std::string_view name) {
  // Uses the first 16 of the 32 hash bytes. The dashes before bytes 4, 6, 8 and 10 give the usual
  // 8-4-4-4-12 grouping of hex digits.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), md);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// What Lookup and Browse tell about an installed app: its Info.plist and
// where the phone keeps it (paths of the phone, not of this computer).
vz::PlistDict app_attributes(const std::string& bundle_id, const vz::Plist& info, const fs::path& path) {
  vz::PlistDict attributes;
  // The plist's keys go in first so that the values set below replace any of the same name.
  if (const vz::PlistDict* keys = info.as_dict()) attributes = *keys;
  attributes.set("CFBundleIdentifier", bundle_id);
  attributes.set("ApplicationType", "User");
  attributes.set("Path", "/private/var/containers/Bundle/Application/" + name_uuid(bundle_id) + "/" +
                             path.filename().string());
  // Hashing the id with "/data" added gives the data folder a different UUID from the bundle
  // folder. Both paths are only text for the client; nothing is created at them.
  attributes.set("Container", "/private/var/mobile/Containers/Data/Application/" + name_uuid(bundle_id + "/data"));
  attributes.set("IsAppClip", false);
  return attributes;
}

// The attributes a request asked for (all without ReturnAttributes).
vz::PlistDict returned_attributes(const vz::PlistDict& attributes, const vz::Plist* wanted) {
  // A ReturnAttributes that is not an array counts as absent. An empty array is a real request and
  // gives an empty dict.
  if (!wanted || !wanted->as_array()) return attributes;
  vz::PlistDict out;
  for (const vz::Plist& key : *wanted->as_array()) {
    // Names that are not strings, and names the app has no value for, are left out without an
    // error.
    if (!key.as_string()) continue;
    if (const vz::Plist* v = attributes.find(*key.as_string())) out.set(*key.as_string(), *v);
  }
  return out;
}

// Unpacks an .ipa into `dest`; the app folder under Payload, or none when
// the archive is unreadable, names a path outside `dest`, or holds no app.
std::optional<fs::path> unpack_ipa(const fs::path& ipa, const fs::path& dest) {
  int err = 0;
  zip_t* archive = zip_open(ipa.c_str(), ZIP_RDONLY, &err);
  if (!archive) return std::nullopt;
  // Each return below closes the archive through this holder. zip_discard closes without writing
  // anything back, which suits an archive that is only read.
  std::unique_ptr<zip_t, decltype(&zip_discard)> hold(archive, zip_discard);
  std::error_code ec;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (!raw) return std::nullopt;
    std::string name = raw;
    if (name.empty() || name.front() == '/') return std::nullopt;
    // An entry named "../x" is not refused but lands at dest/x, since inside stops at its root.
    // Only a link on the way makes this fail.
    auto target = inside(dest, name);
    if (!target) return std::nullopt;
    if (name.back() == '/') {
      fs::create_directories(*target, ec);
      continue;
    }
    // An archive need not list its folders, so the parents of each file are made here. A failure
    // is not tested on the spot; it shows when the file cannot be opened for writing.
    fs::create_directories(target->parent_path(), ec);
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!f) return std::nullopt;
    std::ofstream out(*target, std::ios::binary | std::ios::trunc);
    char buf[64 * 1024];
    zip_int64_t n = 0;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.write(buf, n);
    zip_fclose(f);
    // A negative n is a failed read or a damaged entry, and `out` turns false after a failed open
    // or write. The entry is closed before this test so that the early return does not leak it.
    if (n < 0 || !out) return std::nullopt;
  }
  // A missing Payload folder sets `ec` and gives an empty range, which leads to none below. With
  // several .app folders, the first one in directory order wins.
  for (const auto& entry : fs::directory_iterator(dest / "Payload", ec)) {
    if (entry.path().extension() == ".app" && fs::is_directory(entry.path(), ec)) return entry.path();
  }
  return std::nullopt;
}

// A bundle id that can name a folder of its own.
bool usable_name(const std::string& name) {
  // The id is joined to the installed folder and the result is removed with all its contents on
  // install and uninstall. "." or an empty id would wipe every installed app, and ".." would reach
  // the folder above.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

FakePhoneServices::FakePhoneServices(fs::path folder) : folder_(std::move(folder)) {
  // These calls take no error code, so a folder that cannot be made throws and no object comes
  // into being.
  fs::create_directories(afc_root());
  fs::create_directories(crash_root());
  fs::create_directories(installed_root());
  // Apps installed in an earlier run of the phone: installed/<bundle id>/<name>.app
  std::error_code ec;
  // The folder name, not the plist, decides the bundle id, in line with how install_app lays the
  // folders out. Entries without a readable Info.plist are skipped.
  for (const auto& owner : fs::directory_iterator(installed_root(), ec)) {
    for (const auto& app : fs::directory_iterator(owner.path(), ec)) {
      auto info = read_info(app.path());
      std::string bundle_id = owner.path().filename().string();
      if (info) installed_[bundle_id] = app_attributes(bundle_id, *info, app.path());
    }
  }
}

namespace {
// A plain function instead of a coroutine lambda: its by-value parameters live in the coroutine
// frame until serve finishes, while captures would die with the lambda object. `conn` is only a
// reference, so the caller must keep it alive that long.
vz::Task<void> serve_one(std::shared_ptr<FakePhoneServices> services, std::string service, FakeConn& conn) {
  co_await services->serve(service, conn);
}
}  // namespace

void install_phone_services(FakePhone& phone, std::shared_ptr<FakePhoneServices> services,
                            std::set<std::string> tls_services) {
  // Done before any service is added, so that the first connection already sees the phone's model
  // in GetDevInfo and its udid in the install check.
  services->set_model(phone.info().product_type);
  services->set_udid(phone.info().udid);
  for (std::string_view name : {kFakeAfc, kFakeCrashReports, kFakeInstallationProxy, kFakeMisagent, kFakeHeartbeat,
                                kFakeAmfi}) {
    std::string service(name);
    ServiceSpec spec;
    spec.tls = tls_services.contains(service);
    // The captured pointer keeps the services alive for as long as this handler exists. Each
    // connection gets its own coroutine over the same object.
    spec.handler = [services, service](std::shared_ptr<FakePhone>, FakeConn& conn) {
      return serve_one(services, service, conn);
    };
    phone.add_service(service, std::move(spec));
  }
}

// AFC and crash reports differ only in the folder they expose. A name that is not listed returns
// at once without reading or writing.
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
  // Handles are numbers of this connection, counted from 1 and not reused after a close. They are
  // not the file descriptors themselves, so a client cannot reach a descriptor that it did not
  // open here.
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
    // These tests make the two subtractions below sound: without them a short length would wrap
    // round to a huge one. Lengths of 140 and 56 mean 16 bytes of header payload and 84 of
    // payload. After a bad header there is no telling where the next packet starts, so the
    // connection ends once the error is sent.
    if (magic != kMagic || hp_len < kHeader || entire < hp_len || entire > kMaxPacket) {
      std::string reply = status_packet(num, magic != kMagic ? kStInvalidMagic : kStInvalidArg);
      co_await s.write_all(reply);
      break;
    }
    if (!co_await s.read_body(header_payload, hp_len - kHeader)) break;
    if (!co_await s.read_body(payload, entire - hp_len)) break;

    // Every case fills in `reply` and breaks out of the switch, and the one write below sends it.
    // That keeps exactly one reply per well-formed request, in the order of the requests.
    std::string reply;
    std::error_code ec;
    switch (op) {
      case kOpReadDir: {
        auto dir = inside(root, header_payload);
        if (!dir || !fs::is_directory(*dir, ec)) {
          reply = status_packet(num, kStObjectNotFound);
          break;
        }
        // The length is given because the literal holds NULs; without it the string would end
        // after the first dot.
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
        // Missing parents are made as well, and a folder that already exists counts as success.
        fs::create_directories(*dir, ec);
        reply = status_packet(num, ec ? status_of(ec) : kStSuccess);
        break;
      }
      case kOpFileOpen: {
        if (header_payload.size() < 8) {
          reply = status_packet(num, kStInvalidArg);
          break;
        }
        // The mode takes the first eight bytes and the path the rest, which is why shorter
        // payloads were turned away above.
        const auto flags = open_flags(get64(header_payload.data()));
        auto file = inside(root, std::string_view(header_payload).substr(8));
        if (!flags) {
          reply = status_packet(num, kStInvalidArg);
          break;
        }
        if (!file) {
          reply = status_packet(num, kStPermDenied);
          break;
        }
        // Opening a folder read-only would succeed and hand out a handle that cannot be read, so
        // folders are caught first.
        if (fs::is_directory(*file, ec)) {
          reply = status_packet(num, kStObjectIsDir);
          break;
        }
        // O_NOFOLLOW makes the open fail if the last part has become a link since inside looked at
        // it. O_CLOEXEC keeps the descriptor out of programs started by this process.
        int fd = ::open(file->c_str(), *flags | O_NOFOLLOW | O_CLOEXEC, 0644);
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
        // Data goes to the handle's current position, or to the end in the append modes. A handle
        // opened only for reading fails here with kStIoError.
        reply = status_packet(num, write_fully(it->second, payload.data(), payload.size()) ? kStSuccess : kStIoError);
        break;
      }
      case kOpRead: {
        auto it = find_open(open_files, header_payload);
        if (it == open_files.end() || header_payload.size() < 16) {
          reply = status_packet(num, kStInvalidArg);
          break;
        }
        // A larger request is shortened instead of refused, so the memory used does not follow the
        // number that the client sends.
        std::string data(std::min(get64(header_payload.data() + 8), kMaxRead), '\0');
        ssize_t got = ::read(it->second, data.data(), data.size());
        if (got < 0) {
          reply = status_packet(num, kStReadError);
          break;
        }
        // At the end of the file `got` is 0 and the client receives a Data packet without payload,
        // not an error. Fewer bytes than requested are normal too.
        data.resize(static_cast<size_t>(got));
        reply = afc_packet(num, kOpData, "", data);
        break;
      }
      case kOpFileSeek: {
        auto it = find_open(open_files, header_payload);
        if (it == open_files.end() || header_payload.size() < 24) {
          reply = status_packet(num, kStInvalidArg);
          break;
        }
        const uint64_t whence = get64(header_payload.data() + 8);
        // The wire number is unsigned but holds a signed offset. With whence 2 in a 100-byte file,
        // 0xFFFFFFFFFFFFFFF6 is read as -10 and leads to position 90.
        const auto offset = static_cast<off_t>(get64(header_payload.data() + 16));
        const int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
        // An unknown whence has become -1 and skips the seek. A position before the start of the
        // file makes lseek fail and gets the same status.
        reply = status_packet(num, w >= 0 && ::lseek(it->second, offset, w) >= 0 ? kStSuccess : kStInvalidArg);
        break;
      }
      case kOpFileTell: {
        auto it = find_open(open_files, header_payload);
        // Seeking by 0 from the current place reports the position without moving it. An unknown
        // handle shares the -1 of a failed seek.
        off_t at = it == open_files.end() ? -1 : ::lseek(it->second, 0, SEEK_CUR);
        if (at < 0) {
          reply = status_packet(num, kStInvalidArg);
          break;
        }
        std::string at_bytes;
        put64(at_bytes, static_cast<uint64_t>(at));
        reply = afc_packet(num, kOpFileTellRes, at_bytes, "");
        break;
      }
      case kOpGetFileInfo: {
        auto target = inside(root, header_payload);
        auto info = target ? file_info(*target) : std::nullopt;
        reply = info ? afc_packet(num, kOpData, "", *info) : status_packet(num, kStObjectNotFound);
        break;
      }
      case kOpGetDevInfo: {
        struct statvfs vfs {};
        if (::statvfs(root.c_str(), &vfs) != 0) {
          reply = status_packet(num, kStIoError);
          break;
        }
        std::string info;
        add_pair(info, "Model", model_);
        // The sizes are those of the disk that holds `root`. statvfs counts blocks in units of
        // f_frsize, so that is the factor, not f_bsize; widening first keeps the product in 64
        // bits.
        add_pair(info, "FSTotalBytes", std::to_string(uint64_t(vfs.f_blocks) * vfs.f_frsize));
        add_pair(info, "FSFreeBytes", std::to_string(uint64_t(vfs.f_bavail) * vfs.f_frsize));
        add_pair(info, "FSBlockSize", std::to_string(vfs.f_bsize));
        reply = afc_packet(num, kOpData, "", info);
        break;
      }
      case kOpRenamePath: {
        // "from\0to\0"
        size_t nul = header_payload.find('\0');
        // For "a\0b\0" nul is 1: the source is "a", and the target "b\0" is cut at its own NUL by
        // inside. If nothing follows the first NUL, the target is empty and resolves to `root`,
        // which the next test refuses.
        auto from = nul == std::string::npos ? std::nullopt : inside(root, std::string_view(header_payload).substr(0, nul));
        auto to = nul == std::string::npos ? std::nullopt : inside(root, std::string_view(header_payload).substr(nul + 1));
        // inside returns exactly `root` for a path without parts, so plain equality is enough to
        // keep the top folder from being moved or replaced.
        if (!from || !to || *from == root || *to == root) {
          reply = status_packet(num, nul == std::string::npos ? kStInvalidArg : kStPermDenied);
          break;
        }
        if (!fs::exists(fs::symlink_status(*from, ec))) {
          reply = status_packet(num, kStObjectNotFound);
          break;
        }
        // An existing file at the target is replaced, as rename does on POSIX systems.
        fs::rename(*from, *to, ec);
        reply = status_packet(num, ec ? status_of(ec) : kStSuccess);
        break;
      }
      case kOpFileClose: {
        auto it = find_open(open_files, header_payload);
        if (it == open_files.end()) {
          reply = status_packet(num, kStInvalidArg);
          break;
        }
        ::close(it->second);
        // The entry has to go together with the descriptor. Otherwise the clean-up after the loop
        // would close that number again, and by then it may belong to another file.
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
        // remove and remove_all do not treat a missing path as an error, so without this test the
        // client would be told of success.
        if (!fs::exists(fs::symlink_status(*target, ec))) {
          reply = status_packet(num, kStObjectNotFound);
          break;
        }
        // RemovePath fails with kStDirNotEmpty on a folder that still has entries; the other
        // operation deletes the whole tree.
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
  // The loop is left with break instead of co_return so that files the client did not close are
  // closed here.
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

// Changes only the list, not the disk, and replaces an entry with the same id. It takes mu_
// itself, so the caller must not hold it.
void FakePhoneServices::add_installed_app(std::string bundle_id, vz::PlistDict attributes) {
  std::lock_guard lock(mu_);
  installed_[std::move(bundle_id)] = std::move(attributes);
}

std::map<std::string, vz::PlistDict> FakePhoneServices::installed_apps() const {
  std::lock_guard lock(mu_);
  return installed_;
}

std::vector<std::pair<std::string, vz::PlistDict>> FakePhoneServices::matching_apps(
    const vz::PlistDict& request) const {
  std::string type = "Any";
  // None and an empty set differ: without BundleIDs each app passes, while an empty BundleIDs
  // array matches no app.
  std::optional<std::set<std::string>> wanted;
  const vz::Plist* attributes_wanted = nullptr;
  if (const vz::Plist* options = request.find("ClientOptions"); options && options->as_dict()) {
    if (const vz::Plist* t = options->get("ApplicationType"); t && t->as_string()) type = *t->as_string();
    if (const vz::Plist* ids = options->get("BundleIDs"); ids && ids->as_array()) {
      wanted.emplace();
      for (const vz::Plist& id : *ids->as_array()) {
        if (id.as_string()) wanted->insert(*id.as_string());
      }
    }
    attributes_wanted = options->get("ReturnAttributes");
  }
  std::vector<std::pair<std::string, vz::PlistDict>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, attributes] : installed_) {
    if (wanted && !wanted->contains(id)) continue;
    const vz::Plist* app_type = attributes.find("ApplicationType");
    // An app without a string ApplicationType is matched only by "Any".
    if (type != "Any" && (!app_type || !app_type->as_string() || *app_type->as_string() != type)) continue;
    // The attributes are trimmed after filtering, so the type test works even when the client did
    // not ask for ApplicationType in return.
    out.emplace_back(id, returned_attributes(attributes, attributes_wanted));
  }
  return out;
}

vz::PlistDict FakePhoneServices::lookup(const vz::PlistDict& request) const {
  vz::PlistDict result;
  // Ids that are not installed are simply absent from the result; the status is still "Complete".
  for (auto& [id, attributes] : matching_apps(request)) result.set(id, std::move(attributes));
  return dict({{"LookupResult", result}, {"Status", "Complete"}});
}

vz::PlistArray FakePhoneServices::browse(const vz::PlistDict& request) const {
  vz::PlistArray out;
  // The ids are dropped, but the order stays that of the map, sorted by bundle id.
  for (auto& [id, attributes] : matching_apps(request)) out.emplace_back(std::move(attributes));
  return out;
}

vz::PlistDict FakePhoneServices::install(const vz::PlistDict& request) {
  const vz::Plist* path = request.find("PackagePath");
  // The path is taken relative to the AFC folder, so only something uploaded there can be
  // installed. A missing or non-string path ends in the same error as a file that is not found.
  auto staged = path && path->as_string() ? inside(afc_root(), *path->as_string()) : std::nullopt;
  std::error_code ec;
  // An unpacked .app folder, or an .ipa package that the phone unpacks.
  std::optional<fs::path> app;
  fs::path unpacked;
  if (staged && fs::is_directory(*staged, ec)) {
    app = staged;
  } else if (staged && fs::is_regular_file(*staged, ec)) {
    // The counter gives each package its own folder, so one unpacking does not mix with another. A
    // leftover folder of the same name is cleared first, or its old files would end up in the app.
    unpacked = folder_ / ("unpack-" + std::to_string(++unpack_count_));
    fs::remove_all(unpacked, ec);
    app = unpack_ipa(*staged, unpacked);
    if (!app) {
      fs::remove_all(unpacked, ec);
      return dict({{"Error", "PackageExtractionFailed"}, {"ErrorDescription", "Could not extract the package"}});
    }
  }
  if (!app) {
    return dict({{"Error", "PackageInspectionFailed"}, {"ErrorDescription", "Failed to find the package to install"}});
  }
  vz::PlistDict end = install_app(*app);
  // Only after install_app, because `app` points into this folder until its files are copied. For
  // an uploaded .app folder `unpacked` is empty and the upload stays in place.
  if (!unpacked.empty()) fs::remove_all(unpacked, ec);
  return end;
}

vz::PlistDict FakePhoneServices::install_app(const fs::path& app) {
  std::error_code ec;
  auto info = read_info(app);
  const vz::Plist* id = info ? info->get("CFBundleIdentifier") : nullptr;
  if (!id || !id->as_string() || !usable_name(*id->as_string())) {
    return dict({{"Error", "PackageInspectionFailed"}, {"ErrorDescription", "Failed to get the bundle identifier"}});
  }
  const std::string bundle_id = *id->as_string();
  // What a phone checks before it installs anything.
  AppCheck check;
  {
    // The lock covers only the copying of the two settings. It must be free again before
    // add_installed_app below, which takes it too.
    std::lock_guard lock(mu_);
    check.udid = udid_;
    check.trusted_root = trusted_root_;
  }
  if (auto refused = check_app(app, check))
    return dict({{"Error", refused->error}, {"ErrorDescription", refused->description}});
  fs::path target = installed_root() / bundle_id;
  // Clearing the folder first keeps files of the previous version from surviving an update. It
  // also leaves a single .app per bundle id, which the constructor relies on when it reads the
  // folders back.
  fs::remove_all(target, ec);
  fs::create_directories(target, ec);
  fs::copy(app, target / app.filename(), fs::copy_options::recursive, ec);
  if (ec) return dict({{"Error", "InstallFailed"}, {"ErrorDescription", ec.message()}});
  // The app is listed only once its files are in place, so a refused or failed install adds
  // nothing to the list.
  add_installed_app(bundle_id, app_attributes(bundle_id, *info, target / app.filename()));
  return dict({{"Status", "Complete"}});
}

void FakePhoneServices::set_lookup_reply(std::shared_ptr<const std::string> body) {
  // While a body is set, every Lookup is answered with these bytes, whatever the request says. A
  // null pointer brings back the computed reply.
  std::lock_guard lock(mu_);
  lookup_reply_ = std::move(body);
}

bool FakePhoneServices::uninstall(const std::string& bundle_id) {
  std::error_code ec;
  std::lock_guard lock(mu_);
  if (!installed_.erase(bundle_id)) return false;
  // Ids added through add_installed_app have not passed usable_name, so it is asked again before
  // anything is deleted. Such an app only leaves the list.
  if (usable_name(bundle_id)) fs::remove_all(installed_root() / bundle_id, ec);
  return true;
}

namespace {
constexpr std::string_view kSteps[] = {"CreatingStagingDirectory", "VerifyingApplication",
                                       "GeneratingApplicationMap", "RemovingApplication"};

// (Kept out of the coroutines: GCC 12 cannot hold initializer lists in a frame.)
vz::PlistDict progress_step(uint64_t percent, size_t index) {
  // Indexes past the end stay on the last name. Uninstall passes 3 to get "RemovingApplication"
  // directly.
  return dict({{"PercentComplete", percent}, {"Status", std::string(kSteps[std::min<size_t>(index, 3)])}});
}

vz::PlistDict error_reply(const char* error) { return dict({{"Error", error}}); }
vz::PlistDict status_reply(const char* status) { return dict({{"Status", status}}); }

vz::PlistDict browse_step(size_t total, size_t index, vz::PlistArray batch) {
  vz::PlistDict d;
  // The size has to be read before the batch is moved into the dict two lines down.
  d.set("CurrentAmount", static_cast<uint64_t>(batch.size()));
  d.set("CurrentIndex", static_cast<uint64_t>(index));
  d.set("CurrentList", std::move(batch));
  d.set("Status", "BrowsingApplications");
  d.set("Total", static_cast<uint64_t>(total));
  return d;
}
}  // namespace

vz::Task<void> FakePhoneServices::serve_installation_proxy(FakeConn& s) {
  for (;;) {
    auto request = co_await read_dict(s);
    if (!request) co_return;
    const vz::Plist* command = request->find("Command");
    // A missing or non-string Command becomes an empty name and falls through to "UnknownCommand";
    // the connection stays open.
    const std::string name = command && command->as_string() ? *command->as_string() : "";
    if (name == "Lookup") {
      std::shared_ptr<const std::string> raw;
      {
        std::lock_guard lock(mu_);
        // Copying the shared pointer keeps the body alive during the write even if a test sets
        // another one, and the lock is not held across co_await.
        raw = lookup_reply_;
      }
      if (raw) {
        if (!co_await s.write_all(frame_body(*raw))) co_return;
        continue;
      }
      if (!co_await s.write_message(vz::Plist(lookup(*request)))) co_return;
    } else if (name == "Browse") {
      // In batches of up to 20 apps, then "Complete".
      vz::PlistArray apps = browse(*request);
      const size_t total = apps.size();
      // With 45 apps the steps start at 0, 20 and 40 and hold 20, 20 and 5 apps. Without any app
      // the loop is skipped and only "Complete" goes out.
      for (size_t at = 0; at < total; at += 20) {
        vz::PlistArray batch(apps.begin() + at, apps.begin() + std::min(total, at + 20));
        vz::PlistDict step = browse_step(total, at, std::move(batch));
        if (!co_await s.write_message(vz::Plist(step))) co_return;
      }
      if (!co_await s.write_message(vz::Plist(status_reply("Complete")))) co_return;
    } else if (name == "Uninstall") {
      const vz::Plist* id = request->find("ApplicationIdentifier");
      if (!id || !id->as_string()) {
        if (!co_await s.write_message(vz::Plist(error_reply("MissingApplicationIdentifier")))) co_return;
        continue;
      }
      // A phone answers an app that is not there with "Complete" as well.
      uninstall(*id->as_string());
      vz::PlistDict step = progress_step(50, 3);
      if (!co_await s.write_message(vz::Plist(step))) co_return;
      if (!co_await s.write_message(vz::Plist(status_reply("Complete")))) co_return;
    } else if (name == "Install") {
      std::vector<uint64_t> steps;
      std::optional<FakeInstallFailure> failure;
      {
        std::lock_guard lock(mu_);
        // Both settings are copied, so a change made during this install takes effect with the
        // next one.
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
        // An empty error text leaves the key out, so a test can script a failure that has only a
        // description.
        if (!failure->error.empty()) end.set("Error", failure->error);
        end.set("ErrorDescription", failure->description);
      } else {
        // The real work starts after the last progress message, so the percentages are scripted
        // and say nothing about the copying. Without a scripted failure, install can still return
        // an error of its own.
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
        // The profiles are sent as plist data, not as strings, since their contents are bytes.
        for (const auto& p : profiles_) payload.push_back(vz::Plist::data(p));
      }
      reply.set("Payload", std::move(payload));
      reply.set("Status", 0);
    } else {
      // Any message other than "CopyAll" gets a non-zero Status and no Payload, and the loop goes
      // on.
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
    // The connection works on its own copy, so a plan set later applies only to connections that
    // start after it.
    plan = heartbeat_plan_;
  }
  // Strictly one answer per message: the next one is not sent until the client has replied, and a
  // client that hangs up ends the service.
  for (const vz::PlistDict& message : plan.messages) {
    if (!co_await s.write_message(vz::Plist(message))) co_return;
    auto answer = co_await read_dict(s);
    if (!answer) co_return;
    // Taken after the last co_await of the turn and released at its end, so the coroutine is not
    // suspended while it holds the lock.
    std::lock_guard lock(mu_);
    heartbeat_answers_.push_back(std::move(*answer));
  }
  // Goes on with the last message of the plan, waiting before each repeat. This loop ends only by
  // co_return, so stay_silent_after has an effect only when nothing is repeated.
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
    // A missing or non-integer action leaves `code` empty. An empty optional equals neither 0 nor
    // 4, so the request ends in "InvalidArgument".
    auto code = action ? action->as_int() : std::nullopt;
    vz::PlistDict reply;
    if (code == 0) {
      // The lock ends with this branch, before the reply is written below.
      std::lock_guard lock(mu_);
      developer_mode_revealed_ = true;
      reply.set("success", true);
    } else if (code == 4) {
      const vz::Plist* uuid = request->find("input_profile_uuid");
      std::lock_guard lock(mu_);
      // A request without a string uuid is still answered with success, but nothing is recorded.
      // The "status" in the reply is whatever set_trust_status last chose.
      if (uuid && uuid->as_string()) trusted_profiles_.push_back(*uuid->as_string());
      reply.set("success", true);
      reply.set("status", trust_status_);
    } else {
      reply.set("Error", "InvalidArgument");
    }
    if (!co_await s.write_message(vz::Plist(reply))) co_return;
  }
}

std::shared_ptr<FakePhoneServices> add_standard_services(FakePhone& phone, const std::string& trust, int trust_after,
                                                         const std::string& trusted_root) {
  auto dialog = std::make_shared<FakeTrustDialog>();
  // Any text other than "denied" and "pending" counts as accepted.
  dialog->set(trust == "denied" ? TrustAnswer::Denied : trust == "pending" ? TrustAnswer::Pending : TrustAnswer::Accepted,
              trust_after);
  install_trust_dialog(phone, dialog);
  // A phone without a folder still gets the trust dialog but none of these services, so callers
  // must be ready for a null result.
  if (phone.info().folder.empty()) return nullptr;
  auto services = std::make_shared<FakePhoneServices>(phone.info().folder);
  vz::PlistDict marco;
  marco.set("Command", "Marco");
  marco.set("Interval", 10);
  // The plan and the trusted root are set before the services are registered, because a connection
  // copies the plan as soon as it starts. The client gets "Marco" at once and again ten seconds
  // after each answer.
  services->set_heartbeat_plan({{marco}, false, std::chrono::seconds(10)});
  services->set_trusted_root(trusted_root);
  // Of the six services, only the heartbeat is marked for TLS.
  install_phone_services(phone, services, {std::string(kFakeHeartbeat)});
  return services;
}

}  // namespace fakes::phone
