/*
 * Speaks AFC, the phone's file protocol, and builds the upload of an app folder on top of it.
 * AfcClient::request numbers and sends a frame, then reads one reply, so calls on one client have
 * to follow each other and never overlap. Replies pass through a read buffer that fill and take
 * share, and check_status turns a failing status reply into an error. An AfcFileDescriptor works
 * through the client that opened it and must be closed explicitly. upload_app measures the local
 * tree, clears the staging folder and then walks the tree, with a running byte count feeding the
 * progress callback.
 */
#include "ostrel/services/afc.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/services/service_connect.hpp"
#include "vz/fs.hpp"
#include "vz/log.hpp"

// Packets and headers in debug lines: rendered only when a line is written,
// never for each packet of an upload.
template <>
struct fmt::formatter<ostrel::services::afc::AfcPacketHeader> : fmt::formatter<std::string_view> {
  auto format(const ostrel::services::afc::AfcPacketHeader& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(h.debug_text(), ctx);
  }
};
template <>
struct fmt::formatter<ostrel::services::afc::AfcPacket> : fmt::formatter<std::string_view> {
  auto format(const ostrel::services::afc::AfcPacket& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.debug_text(), ctx);
  }
};

namespace ostrel::services::afc {
namespace {

constexpr std::string_view kTarget = "ostrel::services::afc";

struct StatusName {
  uint64_t code;
  std::string_view message;
};
// Looked up by code, not by position, so the gap between 23 and 30 does no harm. The numbers are
// compared with those the phone sends and can't be renumbered.
constexpr StatusName kStatusMessages[] = {
    {0, "Success"},
    {1, "Unknown error"},
    {2, "Operation header invalid"},
    {3, "No resources available"},
    {4, "Read error"},
    {5, "Write error"},
    {6, "Unknown packet type"},
    {7, "Invalid argument"},
    {8, "Object not found"},
    {9, "Object is a directory"},
    {10, "Permission denied"},
    {11, "Service not connected"},
    {12, "Operation timed out"},
    {13, "Too much data"},
    {14, "End of data"},
    {15, "Operation not supported"},
    {16, "Object already exists"},
    {17, "Object is busy"},
    {18, "No space left"},
    {19, "Operation would block"},
    {20, "I/O error"},
    {21, "Operation interrupted"},
    {22, "Operation in progress"},
    {23, "Internal error"},
    {30, "Multiplexer error"},
    {31, "Out of memory"},
    {32, "Not enough data"},
    {33, "Directory not empty"},
    {34, "Unknown AFC opcode"},
    {35, "Invalid AFC magic"},
    {36, "Missing file attribute"},
};

// Shows at most 20 bytes, as 40 digits. The cast to unsigned keeps a byte such as 0xff from being
// printed as a negative number.
std::string hex_prefix(std::string_view bytes) {
  std::string out;
  size_t n = std::min<size_t>(bytes.size(), 20);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  if (bytes.size() > 20) out += "...";
  return out;
}

// Failures of the local file system are reported as socket errors, with the path in front of the
// system's message.
vz::Error local_error(const std::filesystem::path& path, const std::error_code& ec) {
  return socket_error(fmt::format("{}: {}", path.string(), ec.message()));
}

// An entry's own type, a link counted as a link (as lstat gives it): the
// type the folder listing gave, read from the file system only where the
// listing did not say.
std::filesystem::file_type own_type(const std::filesystem::directory_entry& entry, std::error_code& ec) {
  namespace fs = std::filesystem;
  // The link test has to come first, because the two tests after it follow links and would report
  // the target's type. Each later test runs only while `ec` is clear, so the first failure is the
  // one returned.
  if (entry.is_symlink(ec)) return fs::file_type::symlink;
  if (!ec && entry.is_directory(ec)) return fs::file_type::directory;
  if (!ec && entry.is_regular_file(ec)) return fs::file_type::regular;
  return ec ? fs::file_type::none : fs::file_type::unknown;  // unknown: some other kind of file
}

}  // namespace

std::optional<std::string_view> afc_error_message(uint64_t code) {
  for (const auto& s : kStatusMessages) {
    if (s.code == code) return s.message;
  }
  return std::nullopt;
}

// Code 0 and codes without a table entry are turned into UnknownError, so an error never reads
// "Success"; 25, for example, falls in the table's gap. Reading `*message` relies on UnknownError
// having an entry of its own.
vz::Error afc_status_error(uint64_t code) {
  auto message = afc_error_message(code);
  if (!message || code == 0) {
    code = static_cast<uint64_t>(AfcError::UnknownError);
    message = afc_error_message(code);
  }
  return afc_error(code, *message);
}

// Empty for an error of another kind as well as for one that carries no AFC status, so callers can
// compare the result directly with a code.
std::optional<AfcError> afc_error_of(const vz::Error& e) {
  if (!is(e, OstrelError::Afc)) return std::nullopt;
  auto status = inner_of<AfcStatus>(e);
  if (!status) return std::nullopt;
  return static_cast<AfcError>(status->code);
}

// Goes from the highest byte down, which gives the same value on any host byte order: 28 01
// followed by six zero bytes becomes 0x128. The caller must make sure that 8 bytes are there.
uint64_t read_le64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void write_le64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  write_le64(s.data(), v);
  return s;
}

std::string AfcPacketHeader::debug_text() const {
  return fmt::format(
      "AfcPacketHeader {{ magic: {}, entire_len: {}, header_payload_len: {}, packet_num: {}, operation: {} }}",
      magic, entire_len, header_payload_len, packet_num, operation);
}

std::string AfcPacket::debug_text() const {
  return fmt::format("AfcPacket {{ header: {}, header_payload: [{}; {}], payload: [{}; {}] }}",
                     header.debug_text(), hex_prefix(header_payload), header_payload.size(),
                     hex_prefix(payload), payload.size());
}

namespace {

AfcPacketHeader header_for(AfcOpcode op, uint64_t packet_num, size_t header_payload_size,
                           size_t payload_size) {
  AfcPacketHeader h;
  h.packet_num = packet_num;
  h.operation = static_cast<uint64_t>(op);
  // Both lengths include the header itself. With a 40-byte header, a 5-byte path and 100 bytes of
  // payload, header_payload_len is 45 and entire_len is 145.
  h.header_payload_len = kHeaderSize + header_payload_size;
  h.entire_len = h.header_payload_len + payload_size;
  return h;
}

// One buffer: header, header payload, payload.
std::string encode_frame(const AfcPacketHeader& h, std::string_view header_payload,
                         std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + header_payload.size() + payload.size());
  out.resize(kHeaderSize);
  encode_header(h, out.data());
  out += header_payload;
  out += payload;
  return out;
}

}  // namespace

AfcPacket make_packet(AfcOpcode op, uint64_t packet_num, std::string header_payload, std::string payload) {
  AfcPacket p;
  p.header = header_for(op, packet_num, header_payload.size(), payload.size());
  p.header_payload = std::move(header_payload);
  p.payload = std::move(payload);
  return p;
}

// Five 64-bit little-endian fields, one every 8 bytes. `out` must have room for all of them, and
// decode_header reads the same offsets.
void encode_header(const AfcPacketHeader& h, char out[kHeaderSize]) {
  write_le64(out, h.magic);
  write_le64(out + 8, h.entire_len);
  write_le64(out + 16, h.header_payload_len);
  write_le64(out + 24, h.packet_num);
  write_le64(out + 32, h.operation);
}

std::string encode_packet(const AfcPacket& packet) {
  return encode_frame(packet.header, packet.header_payload, packet.payload);
}

// Checks everything that read_packet relies on before a body is read. The input may be longer than
// a header; the rest is ignored.
vz::Result<AfcPacketHeader> decode_header(std::string_view bytes, uint64_t max_size) {
  if (bytes.size() < kHeaderSize) return not_enough_bytes(bytes.size(), kHeaderSize);
  AfcPacketHeader h;
  h.magic = read_le64(bytes.data());
  h.entire_len = read_le64(bytes.data() + 8);
  h.header_payload_len = read_le64(bytes.data() + 16);
  h.packet_num = read_le64(bytes.data() + 24);
  h.operation = read_le64(bytes.data() + 32);
  // The opcode is tested before the magic, so a header that is wrong in both is reported as
  // UnknownOpcode.
  if (h.operation < 1 || h.operation > 30) return afc_status_error(AfcError::UnknownOpcode);
  if (h.magic != kAfcMagic) return afc_status_error(AfcError::InvalidMagic);
  // Guarantees that the two subtractions in read_packet, which give the body sizes, can't wrap
  // below zero.
  if (h.header_payload_len < kHeaderSize || h.entire_len < h.header_payload_len) {
    return unexpected_response("malformed AFC packet lengths");
  }
  // Caps the size the sender claims before any memory is set aside for the body.
  if (h.entire_len > max_size) return unexpected_response("AFC packet too large");
  return h;
}

// Only a Status packet can fail here. Code 0 in it is the plain success reply to requests that
// return no data.
vz::Status check_status(const AfcPacket& packet) {
  if (packet.header.operation != static_cast<uint64_t>(AfcOpcode::Status)) return vz::ok();
  if (packet.header_payload.size() < 8) {
    vz::log::error(kTarget, "AFC returned error opcode, but not a code");
    return unexpected_response("AFC error status response too short for error code");
  }
  uint64_t code = read_le64(packet.header_payload.data());
  if (code == 0) return vz::ok();
  return afc_status_error(code);
}

std::vector<std::string> parse_dir_listing(std::string_view payload) {
  std::vector<std::string> names;
  size_t start = 0;
  // Works with or without a NUL after the last name: "a\0b\0" and "a\0b" both give "a" and "b". At
  // the end `start` becomes size + 1, which stops the loop.
  while (start <= payload.size()) {
    size_t end = payload.find('\0', start);
    if (end == std::string_view::npos) end = payload.size();
    std::string_view name = payload.substr(start, end - start);
    // "." and ".." are never entries of their own, wherever they appear.
    if (!name.empty() && name != "." && name != "..") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// ---------------------------------------------------------------------------

AfcClient::AfcClient(DeviceConnection connection, uint64_t first_packet_num)
    : connection_(std::move(connection)), packet_num_(first_packet_num) {}

vz::Task<vz::Result<AfcClient>> AfcClient::connect(const OstrelProvider& provider,
                                                   std::string_view service) {
  VZ_CO_TRY(DeviceConnection conn, co_await connect_service(provider, service));
  co_return AfcClient(std::move(conn));
}

// Only sends: the packet keeps the number it was made with, and the reply is left for a later
// read_packet.
vz::Task<vz::Status> AfcClient::send_packet(const AfcPacket& packet) {
  co_return co_await connection_.write_raw(encode_packet(packet));
}

// Makes sure that at least `n` unread bytes lie in the buffer from rx_begin_ on. `n` must not
// exceed kReadAhead, the size of the buffer.
vz::Task<vz::Status> AfcClient::fill(size_t n) {
  if (rx_end_ - rx_begin_ >= n) co_return vz::ok();
  if (!rx_) rx_ = std::make_unique<char[]>(kReadAhead);
  // Moves the unread bytes to the front so that the whole rest of the buffer is free. From here on
  // rx_end_ equals the number of unread bytes, which the sizes in the read below depend on. The
  // ranges may overlap, hence memmove.
  if (rx_begin_ > 0) {
    std::memmove(rx_.get(), rx_.get() + rx_begin_, rx_end_ - rx_begin_);
    rx_end_ -= rx_begin_;
    rx_begin_ = 0;
  }
  // Asks for the missing bytes but accepts as many as fit, so one read may bring in the start of
  // the next packet too.
  VZ_CO_TRY(size_t got, co_await connection_.read_at_least(rx_.get() + rx_end_, n - rx_end_, kReadAhead - rx_end_));
  rx_end_ += got;
  co_return vz::ok();
}

// Replaces `out` with the next `n` bytes of the stream, buffered ones first. With 30 bytes
// buffered and `n` at 100 it copies 30, then has fill fetch the other 70; whatever arrives beyond
// them stays buffered for the next call.
vz::Task<vz::Status> AfcClient::take(std::string& out, size_t n) {
  const size_t have = std::min(n, rx_end_ - rx_begin_);
  out.clear();
  if (have > 0) out.assign(rx_.get() + rx_begin_, have);
  rx_begin_ += have;
  const size_t rest = n - have;
  if (rest == 0) co_return vz::ok();
  if (rest <= kReadAhead) {
    VZ_CO_TRY_STATUS(co_await fill(rest));
    out.append(rx_.get() + rx_begin_, rest);
    rx_begin_ += rest;
    co_return vz::ok();
  }
  // A long body is read as it arrives, piece by piece, not into the buffer.
  VZ_CO_TRY(std::string tail, co_await connection_.read_raw(rest));
  // With nothing taken from the buffer, the string is moved instead of being copied.
  if (out.empty()) out = std::move(tail);
  else out += tail;
  co_return vz::ok();
}

vz::Task<vz::Result<AfcPacket>> AfcClient::read_packet() {
  VZ_CO_TRY_STATUS(co_await fill(kHeaderSize));
  VZ_CO_TRY(AfcPacketHeader header, decode_header(std::string_view(rx_.get() + rx_begin_, kHeaderSize)));
  // The header is consumed only after it has been decoded, since decode_header looks at it in
  // place.
  rx_begin_ += kHeaderSize;
  vz::log::debug("ostrel::services::afc::packet", "afc header: {}", header);
  AfcPacket packet;
  packet.header = header;
  VZ_CO_TRY_STATUS(co_await take(packet.header_payload, header.header_payload_len - kHeaderSize));
  VZ_CO_TRY_STATUS(co_await take(packet.payload, header.entire_len - header.header_payload_len));
  vz::log::debug("ostrel::services::afc::packet", "Recv afc: {}", packet);
  // The status is checked after the whole packet has been taken off the stream. A refused request
  // therefore leaves the client at a packet boundary, and the next request can go ahead, as
  // upload_app does after a failed removal.
  VZ_CO_TRY_STATUS(check_status(packet));
  co_return packet;
}

// `payload` is a view that is still read after the first await, so the caller must keep its bytes
// alive until the task is done.
vz::Task<vz::Result<AfcPacket>> AfcClient::request(AfcOpcode op, std::string header_payload,
                                                   std::string_view payload) {
  // A small payload goes out in the frame's one write; a large one (a
  // file's chunk) is written from where it lies instead of being copied.
  const bool small = payload.size() < kWritePiece;
  // The header counts the full payload even when the payload isn't put in the frame; the second
  // write then has to deliver exactly those bytes.
  encode_into_tx(header_for(op, packet_num_++, header_payload.size(), payload.size()), header_payload,
                 small ? payload : std::string_view());
  VZ_CO_TRY_STATUS(co_await connection_.write_raw(tx_));
  if (!small) VZ_CO_TRY_STATUS(co_await connection_.write_raw(payload));
  co_return co_await read_packet();
}

void AfcClient::encode_into_tx(const AfcPacketHeader& h, std::string_view header_payload,
                               std::string_view payload) {
  // Cuts the previous frame down to header size, and the header is then overwritten. Because tx_
  // is a member, its memory is reused from one request to the next.
  tx_.resize(kHeaderSize);
  encode_header(h, tx_.data());
  tx_ += header_payload;
  tx_ += payload;
}

vz::Task<vz::Status> AfcClient::make_dir(std::string_view path) {
  VZ_CO_TRY(AfcPacket reply, co_await request(AfcOpcode::MakeDir, std::string(path)));
  (void)reply;
  co_return vz::ok();
}

vz::Task<vz::Result<std::vector<std::string>>> AfcClient::list_dir(std::string_view path) {
  // The reply's payload holds the names, each ended by a NUL. Counting the NULs first allows a
  // refusal before a single name is built.
  VZ_CO_TRY(AfcPacket reply, co_await request(AfcOpcode::ReadDir, std::string(path)));
  // Each name costs a string of its own, many times its bytes when short.
  if (static_cast<size_t>(std::count(reply.payload.begin(), reply.payload.end(), '\0')) >= kMaxListingNames)
    co_return unexpected_response(fmt::format("directory listing of more than {} names", kMaxListingNames));
  co_return parse_dir_listing(reply.payload);
}

// A path that doesn't exist comes back as an error like any other; upload_app is the caller that
// lets ObjectNotFound pass.
vz::Task<vz::Status> AfcClient::remove_path_and_contents(std::string_view path) {
  VZ_CO_TRY(AfcPacket reply, co_await request(AfcOpcode::RemovePathAndContents, std::string(path)));
  (void)reply;
  co_return vz::ok();
}

namespace {

// The descriptor a FileOpenRes reply carries.
vz::Result<uint64_t> descriptor_of(const AfcPacket& reply) {
  if (reply.header_payload.size() < 8) {
    vz::log::warn(kTarget, "Header payload fd is less than 8 bytes");
    return unexpected_response("AFC File Open response header payload too short for fd");
  }
  return read_le64(reply.header_payload.data());
}

}  // namespace

vz::Task<vz::Result<AfcFileDescriptor>> AfcClient::open(std::string_view path, uint64_t mode) {
  // The mode goes first, as 8 bytes, and the path fills the rest of the header payload.
  VZ_CO_TRY(AfcPacket reply, co_await request(AfcOpcode::FileOpen, le64(mode) + std::string(path)));
  VZ_CO_TRY(uint64_t fd, descriptor_of(reply));
  // The descriptor refers to this client object, so the client must stay alive and in place until
  // the file is closed.
  co_return AfcFileDescriptor(*this, fd);
}

// ---------------------------------------------------------------------------

AfcFileDescriptor::AfcFileDescriptor(AfcFileDescriptor&& o) noexcept
    : client_(o.client_), fd_(o.fd_), closed_(o.closed_) {
  // Marks the moved-from descriptor as closed, so that only the new owner can close the file or
  // warn about it.
  o.closed_ = true;
}

// A destructor can't await the close request, so a forgotten close is only reported on stderr and
// no FileClose is sent.
AfcFileDescriptor::~AfcFileDescriptor() {
  if (!closed_) {
    std::fprintf(stderr, "AFC file descriptor %llu dropped without being closed\n",
                 static_cast<unsigned long long>(fd_));
  }
}

// Sends one Write request per chunk and waits for its reply before the next, so two and a half
// chunks of data make three requests. Empty data sends none. `data` must stay alive until the task
// is done.
vz::Task<vz::Status> AfcFileDescriptor::write_all(std::string_view data,
                                                  const std::function<void(size_t)>& on_piece) {
  const std::string handle = le64(fd_);
  for (size_t off = 0; off < data.size(); off += kWriteChunk) {
    std::string_view piece = data.substr(off, kWriteChunk);
    VZ_CO_TRY(AfcPacket reply, co_await client_->request(AfcOpcode::Write, handle, piece));
    (void)reply;
    // Called after the phone has accepted the piece, so progress counts written bytes and not
    // merely sent ones.
    if (on_piece) on_piece(piece.size());
  }
  co_return vz::ok();
}

vz::Task<vz::Status> AfcFileDescriptor::close() {
  VZ_CO_TRY(AfcPacket reply, co_await client_->request(AfcOpcode::FileClose, le64(fd_)));
  (void)reply;
  // Set only once the phone has confirmed. After a failed close the descriptor still counts as
  // open, and its destructor says so.
  closed_ = true;
  co_return vz::ok();
}

// ---------------------------------------------------------------------------

namespace {

// `sent` belongs to the whole upload and grows from file to file, while `total` is the size
// measured beforehand. For an empty file only the open and the close go out, and progress isn't
// called.
vz::Task<vz::Status> upload_file(AfcClient& client, const std::filesystem::path& local, const std::string& remote,
                                 uint64_t total, uint64_t& sent, const UploadProgress& progress) {
  VZ_CO_TRY(AfcFileDescriptor file, co_await client.open(remote, kModeWriteTruncate));
  auto bytes = vz::read_file(local);
  if (!bytes) co_return bytes.error();
  VZ_CO_TRY_STATUS(co_await file.write_all(*bytes, [&](size_t n) {
    sent += n;
    // A zero total would divide by zero, so it reports nothing. The cap covers files that grew
    // after they were measured: 250 bytes sent of 200 still shows 1.0.
    if (progress && total > 0) progress(std::min(1.0, static_cast<double>(sent) / static_cast<double>(total)));
  }));
  co_return co_await file.close();
}

// The folder's entries in the order the file system lists them, each with
// the type the listing gave; a failure anywhere in the listing is returned.
vz::Result<std::vector<std::filesystem::directory_entry>> list_local(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return local_error(dir, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return local_error(dir, ec);
    entries.push_back(*it);
  }
  // A failed step leaves the iterator at its end: without this check a
  // listing cut short would pass for a shorter folder.
  if (ec) return local_error(dir, ec);
  return entries;
}

// Walks depth first, awaiting one file at a time because they all share one client. `root` stays
// the same through the recursion: it is the folder that a link's target is checked against, while
// `local_dir` moves down.
vz::Task<vz::Status> upload_tree(AfcClient& client, const std::filesystem::path& root,
                                 const std::filesystem::path& local_dir, std::string remote_dir, uint64_t total,
                                 uint64_t& sent, const UploadProgress& progress) {
  namespace fs = std::filesystem;
  // The whole folder is listed before its remote counterpart is made, so an unreadable folder
  // fails without leaving an empty one on the phone.
  VZ_CO_TRY(std::vector<fs::directory_entry> entries, list_local(local_dir));
  VZ_CO_TRY_STATUS(co_await client.make_dir(remote_dir));
  for (const fs::directory_entry& entry : entries) {
    const fs::path& local = entry.path();
    // Joined by hand with "/", the phone's separator, whatever the local system uses.
    const std::string remote = remote_dir + "/" + local.filename().string();
    // A link's own type: a folder link is never walked, so the upload can
    // neither loop nor bring a folder from elsewhere to the phone.
    std::error_code ec;
    const fs::file_type type = own_type(entry, ec);
    if (ec) co_return local_error(local, ec);
    if (type == fs::file_type::directory) {
      VZ_CO_TRY_STATUS(co_await upload_tree(client, root, local, remote, total, sent, progress));
    } else if (type == fs::file_type::regular) {
      VZ_CO_TRY_STATUS(co_await upload_file(client, local, remote, total, sent, progress));
    } else if (auto target = type == fs::file_type::symlink ? vz::linked_file_inside(root, local) : std::nullopt) {
      // A link to a file of the app goes as a file with that file's content.
      VZ_CO_TRY_STATUS(co_await upload_file(client, *target, remote, total, sent, progress));
    } else {
      // Reached by links that linked_file_inside gives no file for and by special files such as
      // sockets. They are left out without failing the upload.
      vz::log::debug(kTarget, "skipping {} (not a file or folder of the app)", local.string());
    }
  }
  co_return vz::ok();
}

}  // namespace

// Adds up the files that upload_tree will send, chosen by the same rules, so that progress ends at
// 1.0 for an unchanged tree. A change to what one of them skips has to be made in the other as
// well. The first failure ends the count.
vz::Result<uint64_t> tree_size(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t total = 0;
  // The iterator never follows directory links; entries are looked at with lstat.
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return local_error(dir, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return local_error(dir, ec);
    const fs::file_type type = own_type(*it, ec);
    if (ec) return local_error(it->path(), ec);
    std::optional<fs::path> file;
    if (type == fs::file_type::regular) file = it->path();
    else if (type == fs::file_type::symlink) file = vz::linked_file_inside(dir, it->path());
    if (file) {
      uint64_t size = fs::file_size(*file, ec);
      if (ec) return local_error(*file, ec);
      total += size;
    }
  }
  if (ec) return local_error(dir, ec);
  return total;
}

// Starts the walk with the same folder as both root and first level. `sent` isn't reset, so a
// caller can spread one progress count over several trees.
vz::Task<vz::Status> upload_directory_tree(AfcClient& client, const std::filesystem::path& local_dir,
                                           std::string remote_dir, uint64_t total, uint64_t& sent,
                                           const UploadProgress& progress) {
  co_return co_await upload_tree(client, local_dir, local_dir, std::move(remote_dir), total, sent, progress);
}

// Returns the staging path on the phone where the app now lies. For "/x/Foo.app/" the trailing
// slash leaves no file name, so the parent path "/x/Foo.app" is used and the app goes to "Foo.app"
// below kStagingDir.
vz::Task<vz::Result<std::string>> upload_app(AfcClient& client, const std::filesystem::path& app_dir,
                                             const UploadProgress& progress) {
  std::filesystem::path dir = app_dir;
  if (!dir.has_filename()) dir = dir.parent_path();  // "Foo.app/"
  const std::string name = dir.filename().string();
  // With "." or ".." the staging path would mean the staging folder itself or the one above it,
  // and the removal below would wipe that.
  if (name.empty() || name == "." || name == "..") {
    co_return make_error(OstrelError::InvalidArgument);
  }
  // Measured before the phone is touched, so an unreadable local tree fails with nothing removed
  // there.
  VZ_CO_TRY(uint64_t total, tree_size(dir));
  std::string staging = std::string(kStagingDir) + "/" + name;
  // Files that an earlier, failed upload left here would end up in the new
  // app and break its seal.
  auto removed = co_await client.remove_path_and_contents(staging);
  // A staging folder that isn't there is the normal case. An error that isn't from AFC gives an
  // empty optional, which differs from ObjectNotFound and so is returned.
  if (!removed && afc_error_of(removed.error()) != AfcError::ObjectNotFound) co_return removed.error();
  uint64_t sent = 0;
  VZ_CO_TRY_STATUS(co_await upload_directory_tree(client, dir, staging, total, sent, progress));
  co_return staging;
}

// Opens a connection of its own for each call and lists only the top folder of the crash report
// service; names of subfolders are returned but not entered.
vz::Task<vz::Result<std::vector<std::string>>> list_crash_reports(const OstrelProvider& provider) {
  VZ_CO_TRY(AfcClient client, co_await AfcClient::connect(provider, kCrashReportService));
  co_return co_await client.list_dir("/");
}

}  // namespace ostrel::services::afc
