// AFC, the phone's file service: the packet codec, the client, open remote
// files, and the copy of a local directory tree into the phone's staging area.
// The same client lists the crash reports of `com.apple.crashreportcopymobile`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/device_connection.hpp"
#include "ostrel/error.hpp"
#include "ostrel/provider.hpp"
#include "vz/async.hpp"

namespace ostrel::services::afc {

inline constexpr std::string_view kAfcService = "com.apple.afc";
inline constexpr std::string_view kCrashReportService = "com.apple.crashreportcopymobile";
inline constexpr std::string_view kStagingDir = "PublicStaging";

// "CFA6LPAA" read as a little-endian 64-bit number.
inline constexpr uint64_t kAfcMagic = 0x4141504C36414643ull;
inline constexpr size_t kHeaderSize = 40;
// Replies larger than this are refused as malformed.
inline constexpr uint64_t kMaxReplySize = 16ull * 1024 * 1024;
// A directory listing that names more than this many entries is refused.
inline constexpr size_t kMaxListingNames = 65536;
// File data goes out in Write requests of at most this many bytes.
inline constexpr size_t kWriteChunk = 1024 * 1024;
// Open mode of the uploads: write, create, truncate.
inline constexpr uint64_t kModeWriteTruncate = 3;

enum class AfcOpcode : uint64_t {
  Status = 1,
  Data = 2,
  ReadDir = 3,
  ReadFile = 4,
  WriteFile = 5,
  WritePart = 6,
  TruncateFile = 7,
  RemovePath = 8,
  MakeDir = 9,
  GetFileInfo = 10,
  GetDevInfo = 11,
  WriteFileAtom = 12,
  FileOpen = 13,
  FileOpenRes = 14,
  Read = 15,
  Write = 16,
  FileSeek = 17,
  FileTell = 18,
  FileTellRes = 19,
  FileClose = 20,
  FileSetSize = 21,
  GetConInfo = 22,
  SetConOptions = 23,
  RenamePath = 24,
  SetFsBs = 25,
  SetSocketBs = 26,
  FileLock = 27,
  MakeLink = 28,
  GetFileHash = 29,
  SetFileTime = 30,
  RemovePathAndContents = 34,
};

// Status codes of `Status` packets (codes 24 to 29 do not exist).
enum class AfcError : uint64_t {
  Success = 0,
  UnknownError = 1,
  OpHeaderInvalid = 2,
  NoResources = 3,
  ReadError = 4,
  WriteError = 5,
  UnknownPacketType = 6,
  InvalidArg = 7,
  ObjectNotFound = 8,
  ObjectIsDir = 9,
  PermDenied = 10,
  ServiceNotConnected = 11,
  OpTimeout = 12,
  TooMuchData = 13,
  EndOfData = 14,
  OpNotSupported = 15,
  ObjectExists = 16,
  ObjectBusy = 17,
  NoSpaceLeft = 18,
  OpWouldBlock = 19,
  IoError = 20,
  OpInterrupted = 21,
  OpInProgress = 22,
  InternalError = 23,
  MuxError = 30,
  NoMem = 31,
  NotEnoughData = 32,
  DirNotEmpty = 33,
  UnknownOpcode = 34,
  InvalidMagic = 35,
  MissingAttribute = 36,
};

// The message of a known code; nothing for codes outside the table.
std::optional<std::string_view> afc_error_message(uint64_t code);
// The `Afc` error of a status code; unknown codes become UnknownError.
vz::Error afc_status_error(uint64_t code);
inline vz::Error afc_status_error(AfcError e) { return afc_status_error(static_cast<uint64_t>(e)); }
// The AFC status carried by an error, if it is an `Afc` error.
std::optional<AfcError> afc_error_of(const vz::Error& e);

struct AfcPacketHeader {
  uint64_t magic = kAfcMagic;
  uint64_t entire_len = kHeaderSize;
  uint64_t header_payload_len = kHeaderSize;
  uint64_t packet_num = 0;
  uint64_t operation = 0;
  bool operator==(const AfcPacketHeader&) const = default;
  std::string debug_text() const;
};

struct AfcPacket {
  AfcPacketHeader header;
  std::string header_payload;
  std::string payload;
  bool operator==(const AfcPacket&) const = default;
  std::string debug_text() const;
};

// A packet with consistent lengths.
AfcPacket make_packet(AfcOpcode op, uint64_t packet_num, std::string header_payload, std::string payload);
// Header, header payload and payload as one buffer.
std::string encode_packet(const AfcPacket& packet);
void encode_header(const AfcPacketHeader& header, char out[kHeaderSize]);
// Reads a 40-byte header: opcode outside 1..30 is UnknownOpcode (checked
// first), a wrong magic InvalidMagic; lengths that break the packet rules or
// exceed `max_size` are UnexpectedResponse.
vz::Result<AfcPacketHeader> decode_header(std::string_view bytes, uint64_t max_size = kMaxReplySize);
// A `Status` packet with a non-zero code as its error; other packets pass.
vz::Status check_status(const AfcPacket& packet);
// The names of a ReadDir reply: NUL-separated, without empty names, "." and "..".
std::vector<std::string> parse_dir_listing(std::string_view payload);

uint64_t read_le64(const char* p);
void write_le64(char* p, uint64_t v);
std::string le64(uint64_t v);

class AfcFileDescriptor;

class AfcClient {
 public:
  explicit AfcClient(DeviceConnection connection, uint64_t first_packet_num = 0);

  // `connect_service` on `service` (file access or crash reports).
  static vz::Task<vz::Result<AfcClient>> connect(const OstrelProvider& provider,
                                                 std::string_view service = kAfcService);

  vz::Task<vz::Status> send_packet(const AfcPacket& packet);
  vz::Task<vz::Result<AfcPacket>> read_packet();
  vz::Task<vz::Result<AfcPacket>> request(AfcOpcode op, std::string header_payload,
                                          std::string_view payload = {});

  vz::Task<vz::Status> make_dir(std::string_view path);
  vz::Task<vz::Result<std::vector<std::string>>> list_dir(std::string_view path);
  vz::Task<vz::Status> remove_path_and_contents(std::string_view path);
  vz::Task<vz::Result<AfcFileDescriptor>> open(std::string_view path, uint64_t mode);

  // The connection below; what the client has read ahead is in its own
  // buffer, not there.
  DeviceConnection& connection() { return connection_; }
  uint64_t next_packet_num() const { return packet_num_; }

 private:
  // Encodes a packet into tx_, in place of what was there.
  void encode_into_tx(const AfcPacketHeader& h, std::string_view header_payload, std::string_view payload);
  // Makes at least `n` (at most kReadAhead) bytes wait in the buffer.
  vz::Task<vz::Status> fill(size_t n);
  // The next `n` bytes of the stream, from the buffer first.
  vz::Task<vz::Status> take(std::string& out, size_t n);

  // Replies are read through a buffer: a header and a short body come in
  // one read instead of one read each.
  static constexpr size_t kReadAhead = 16 * 1024;
  DeviceConnection connection_;
  uint64_t packet_num_;
  std::unique_ptr<char[]> rx_;
  size_t rx_begin_ = 0, rx_end_ = 0;
  std::string tx_;  // the request being sent, its room kept from one request to the next
};

// An open remote file, tied to its client. Dropping it unclosed sends nothing
// and says so on standard error.
class AfcFileDescriptor {
 public:
  AfcFileDescriptor(AfcClient& client, uint64_t fd) : client_(&client), fd_(fd) {}
  AfcFileDescriptor(AfcFileDescriptor&& o) noexcept;
  AfcFileDescriptor& operator=(AfcFileDescriptor&&) = delete;
  ~AfcFileDescriptor();

  // The data in Write requests of at most 1 MiB; `on_piece` gets each
  // piece's length after the phone confirmed it.
  vz::Task<vz::Status> write_all(std::string_view data,
                                 const std::function<void(size_t)>& on_piece = {});
  vz::Task<vz::Status> close();

  uint64_t fd() const { return fd_; }
  bool closed() const { return closed_; }

 private:
  AfcClient* client_;
  uint64_t fd_;
  bool closed_ = false;
};

using UploadProgress = std::function<void(double fraction)>;

// Bytes of the regular files under `dir`, recursively, a link to a file of
// the folder counted with its target's size; folder links are not followed.
vz::Result<uint64_t> tree_size(const std::filesystem::path& dir);

// Copies `local_dir` to `remote_dir`: the folder is made, then each entry in
// the order the file system lists it (folders recursively, regular files
// whole, a link to a file inside `local_dir` as a file with its target's
// content); folder links, links leading out and special files are skipped.
// Each folder is listed before it is made, and each request's reply is read
// before the next request goes out. After each piece `sent` grows and `progress(sent / total)` is called (never when total is 0).
vz::Task<vz::Status> upload_directory_tree(AfcClient& client, const std::filesystem::path& local_dir,
                                           std::string remote_dir, uint64_t total, uint64_t& sent,
                                           const UploadProgress& progress);

// The install pipeline's copy of an app folder: removes what an earlier upload
// left at "PublicStaging/<name>", then uploads the folder there. Returns that
// staging path.
vz::Task<vz::Result<std::string>> upload_app(AfcClient& client, const std::filesystem::path& app_dir,
                                             const UploadProgress& progress);

// The crash-report names that the crash-report service lists at "/".
vz::Task<vz::Result<std::vector<std::string>>> list_crash_reports(const OstrelProvider& provider);

}  // namespace ostrel::services::afc
