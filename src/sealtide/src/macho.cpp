#include "sealtide/macho.hpp"

#include <algorithm>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <unistd.h>
#include <thread>

#include <fmt/format.h>

#include "sealtide/fileio.hpp"
#include "sealtide/parallel.hpp"

namespace sealtide::macho {

namespace {

using error::macho_error;
using std::filesystem::path;

constexpr uint32_t kMagic32 = 0xfeedface;
constexpr uint32_t kMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatMagic64 = 0xcafebabf;
constexpr uint32_t kLcSegment = 0x1;
constexpr uint32_t kLcSegment64 = 0x19;
constexpr uint32_t kLcCodeSignature = 0x1d;
constexpr uint32_t kFiletypeExecute = 2;
constexpr uint64_t kVmRound = 0x4000;
constexpr uint32_t kLcSymtab = 0x2;
constexpr uint32_t kLcDysymtab = 0xb;
constexpr uint32_t kLcDyldInfo = 0x22;
constexpr uint32_t kLcDyldInfoOnly = 0x80000022;
// Commands that name one table of __LINKEDIT by offset and size (split
// info, function starts, data in code, signing requirements of a library,
// optimisation hints, exports trie, chained fixups, atom info).
constexpr uint32_t kLinkeditDataCommands[] = {0x1e, 0x26, 0x29, 0x2b, 0x2e, 0x80000033, 0x80000034, 0x36};
// More slices than any real app's fat file holds (one per architecture).
constexpr uint64_t kMaxFatSlices = 16;
constexpr uint32_t kCpuSubtypeCapabilities = 0xff000000;

template <class B>
uint32_t le32(const B& b, uint64_t o) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data() + o);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
template <class B>
uint64_t le64(const B& b, uint64_t o) { return uint64_t(le32(b, o)) | uint64_t(le32(b, o + 4)) << 32; }
template <class B>
void set_le32(B& b, uint64_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.data()[o + i] = char((v >> (8 * i)) & 0xff);
}
template <class B>
void set_le64(B& b, uint64_t o, uint64_t v) {
  set_le32(b, o, uint32_t(v));
  set_le32(b, o + 4, uint32_t(v >> 32));
}
uint32_t be32(std::string_view b, uint64_t o) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data() + o);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put_be32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// The bytes of one slice while it is signed: an owned string, or a private
// copy-on-write map of a large thin file with room reserved after it, so that
// the file is neither copied nor zero-filled before its pages are hashed.
class SliceBuffer {
 public:
  SliceBuffer() = default;
  explicit SliceBuffer(std::string s) : owned_(std::move(s)) {}
  explicit SliceBuffer(PrivateFileMap m) : map_(std::move(m)), size_(map_->file_size()) {}
  SliceBuffer(SliceBuffer&&) = default;
  SliceBuffer& operator=(SliceBuffer&&) = default;

  char* data() { return map_ ? map_->data() : owned_.data(); }
  const char* data() const { return map_ ? map_->data() : owned_.data(); }
  size_t size() const { return map_ ? size_ : owned_.size(); }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  // The lowest offset whose byte was cut, zero-filled or rewritten at the
  // end (resize() and mark_tail()); the size when there is none.
  uint64_t tail_from() const { return std::min<uint64_t>(tail_from_, size()); }
  void mark_tail(uint64_t from) { tail_from_ = std::min(tail_from_, from); }
  // Like std::string::resize: growth is zero-filled.
  void resize(size_t n) {
    mark_tail(std::min<uint64_t>(n, size()));
    if (map_ && n > map_->capacity()) {
      owned_.assign(data(), size_);
      map_.reset();
    }
    if (!map_) {
      owned_.resize(n, '\0');
      return;
    }
    if (n > size_) std::memset(map_->data() + size_, 0, n - size_);
    size_ = n;
  }
  std::string take_string() && {
    if (!map_) return std::move(owned_);
    return std::string(data(), size_);
  }

 private:
  std::string owned_;
  std::optional<PrivateFileMap> map_;
  size_t size_ = 0;
  uint64_t tail_from_ = UINT64_MAX;
};

// What the load-command walk yields for one slice.
struct Layout {
  uint64_t header_size = 0;
  uint32_t cputype = 0, cpusubtype = 0, filetype = 0;
  uint64_t lc_end = 0;
  // Where the walk of the counted commands ended: before lc_end when the
  // header's size of the commands leaves room after them.
  uint64_t walked_end = 0;
  std::optional<uint64_t> code_signature_cmd;
  std::optional<uint64_t> linkedit_cmd;
  uint64_t text_base = 0, text_limit = 0;
  std::optional<uint64_t> min_data_offset;
  // Where the last table of __LINKEDIT other than the signature ends.
  uint64_t tables_end = 0;
  // Where the file bytes of the segments other than __LINKEDIT end.
  uint64_t other_segments_end = 0;
};

// The tables that a symbol-table, dynamic-linker or link-edit-data command
// names, each as offset and size: the signature room must come after them.
vz::Status note_linkedit_tables(const path& p, std::string_view s, uint64_t off, uint32_t cmd, uint32_t cmdsize,
                                bool is64, Layout& out) {
  auto table = [&](uint64_t at, uint64_t unit) {
    uint64_t offset = le32(s, off + at), size = uint64_t(le32(s, off + at + 4)) * unit;
    if (size != 0) out.tables_end = std::max(out.tables_end, offset + size);
  };
  auto need = [&](uint32_t size) -> vz::Status {
    if (cmdsize < size) return macho_error(p, fmt::format("load command 0x{:x} is too small", cmd));
    return vz::ok();
  };
  if (cmd == kLcSymtab) {
    VZ_TRY_STATUS(need(24));
    table(8, is64 ? 16 : 12);  // symbols
    table(16, 1);               // strings
  } else if (cmd == kLcDysymtab) {
    VZ_TRY_STATUS(need(80));
    table(32, 8);               // table of contents
    table(40, is64 ? 56 : 52);  // modules
    table(48, 4);               // external references
    table(56, 4);               // indirect symbols
    table(64, 8);               // external relocations
    table(72, 8);               // local relocations
  } else if (cmd == kLcDyldInfo || cmd == kLcDyldInfoOnly) {
    VZ_TRY_STATUS(need(48));
    for (uint64_t at = 8; at < 48; at += 8) table(at, 1);  // rebase, bind, weak, lazy, export
  } else if (std::find(std::begin(kLinkeditDataCommands), std::end(kLinkeditDataCommands), cmd) !=
             std::end(kLinkeditDataCommands)) {
    VZ_TRY_STATUS(need(16));
    table(8, 1);
  }
  return vz::ok();
}

vz::Status parse_segment_command(const path& p, std::string_view s, uint64_t off, uint32_t cmdsize, bool is64,
                                 Layout& out) {
  const uint64_t base = is64 ? 72 : 56, sect = is64 ? 80 : 68;
  const char* name = is64 ? "LC_SEGMENT_64" : "LC_SEGMENT";
  if (cmdsize < base) return macho_error(p, fmt::format("{} is too small", name));
  size_t nlen = 0;
  while (nlen < 16 && s[off + 8 + nlen] != '\0') ++nlen;
  std::string_view segname(s.data() + off + 8, nlen);
  uint64_t fileoff = is64 ? le64(s, off + 40) : le32(s, off + 32);
  uint64_t filesize = is64 ? le64(s, off + 48) : le32(s, off + 36);
  uint32_t nsects = le32(s, off + (is64 ? 64 : 48));
  if (segname == "__LINKEDIT") {
    // The signature goes at the end of __LINKEDIT: with two of them, the
    // room of one would be written over the tables of the other.
    if (out.linkedit_cmd) return macho_error(p, "more than one __LINKEDIT segment");
    out.linkedit_cmd = off;
  } else if (filesize != 0) {
    const uint64_t end = fileoff + filesize < fileoff ? UINT64_MAX : fileoff + filesize;
    out.other_segments_end = std::max(out.other_segments_end, end);
  }
  if (segname == "__TEXT") {
    out.text_base = fileoff;
    out.text_limit = fileoff + filesize;
  }
  if (uint64_t(cmdsize) < base + sect * nsects)
    return macho_error(p, fmt::format("{} sections exceed cmdsize", name));
  auto lower = [&](uint64_t v) {
    if (!out.min_data_offset || v < *out.min_data_offset) out.min_data_offset = v;
  };
  for (uint32_t i = 0; i < nsects; ++i) {
    uint64_t so = off + base + sect * i;
    uint64_t size = is64 ? le64(s, so + 40) : le32(s, so + 36);
    uint32_t offset = le32(s, so + (is64 ? 48 : 40));
    uint32_t type = le32(s, so + (is64 ? 64 : 56)) & 0xff;
    if (size != 0 && type != 0x01 && type != 0x11 && offset != 0) lower(offset);
  }
  if (nsects == 0 && fileoff != 0 && filesize != 0) lower(fileoff);
  return vz::ok();
}

vz::Result<Layout> walk_load_commands(const path& p, std::string_view s) {
  VZ_TRY_STATUS(require_bytes(p, s.size(), 28, "Mach-O header"));
  Layout l;
  uint32_t magic = le32(s, 0);
  if (magic == kMagic32) l.header_size = 28;
  else if (magic == kMagic64) l.header_size = 32;
  else return macho_error(p, fmt::format("unsupported Mach-O magic 0x{:08x}", magic));
  VZ_TRY_STATUS(require_bytes(p, s.size(), l.header_size, "Mach-O header"));
  l.cputype = le32(s, 4);
  l.cpusubtype = le32(s, 8);
  l.filetype = le32(s, 12);
  uint32_t ncmds = le32(s, 16);
  uint32_t sizeofcmds = le32(s, 20);
  VZ_TRY(l.lc_end, checked_range(p, l.header_size, sizeofcmds, "load commands"));
  VZ_TRY_STATUS(require_bytes(p, s.size(), l.lc_end, "load commands"));
  uint64_t off = l.header_size;
  for (uint32_t i = 0; i < ncmds; ++i) {
    VZ_TRY(uint64_t need, checked_range(p, off, 8, "load command"));
    VZ_TRY_STATUS(require_bytes(p, s.size(), need, "load command"));
    uint32_t cmd = le32(s, off), cmdsize = le32(s, off + 4);
    if (cmdsize < 8) return macho_error(p, "load command is smaller than 8 bytes");
    VZ_TRY(uint64_t next, checked_range(p, off, cmdsize, "load command"));
    if (next > l.lc_end) return macho_error(p, "load command extends beyond sizeofcmds");
    if (cmd == kLcSegment || cmd == kLcSegment64) {
      VZ_TRY_STATUS(parse_segment_command(p, s, off, cmdsize, cmd == kLcSegment64, l));
    } else if (cmd == kLcCodeSignature) {
      if (cmdsize < 16) return macho_error(p, "LC_CODE_SIGNATURE is too small");
      l.code_signature_cmd = off;
    } else {
      VZ_TRY_STATUS(note_linkedit_tables(p, s, off, cmd, cmdsize, magic == kMagic64, l));
    }
    off = next;
  }
  l.walked_end = off;
  return l;
}

// End of __LINKEDIT (file offset + file size) for the command at `cmd`.
vz::Result<uint64_t> linkedit_end(const path& p, std::string_view s, uint64_t cmd) {
  uint32_t kind = le32(s, cmd);
  if (kind == kLcSegment) return checked_range(p, le32(s, cmd + 32), le32(s, cmd + 36), "__LINKEDIT end");
  if (kind == kLcSegment64) {
    uint64_t off = le64(s, cmd + 40), size = le64(s, cmd + 48);
    if (off + size < off) return macho_error(p, "__LINKEDIT end overflow");
    return off + size;
  }
  return macho_error(p, "__LINKEDIT command was not a segment command");
}

// An existing room is reused only where a new one would go: at the end of
// __LINKEDIT, after every other table there, with __LINKEDIT itself after
// every other segment. Anywhere else the signature would be written over
// code or link-edit data.
vz::Status check_existing_room(const path& p, std::string_view s, const Layout& l, uint64_t start, uint64_t end) {
  if (!l.linkedit_cmd) return macho_error(p, "missing __LINKEDIT segment for code signature");
  const uint64_t cmd = *l.linkedit_cmd;
  VZ_TRY(uint64_t linkedit_to, linkedit_end(p, s, cmd));
  const uint64_t linkedit_from = le32(s, cmd) == kLcSegment64 ? le64(s, cmd + 40) : le32(s, cmd + 32);
  if (linkedit_from < l.other_segments_end)
    return macho_error(p, "__LINKEDIT does not start after the end of every other segment");
  if (start < linkedit_from || start < l.tables_end || end != linkedit_to)
    return macho_error(p, "the code signature is not at the end of __LINKEDIT after its other tables");
  return vz::ok();
}

vz::Status grow_linkedit(const path& p, SliceBuffer& s, uint64_t cmd, uint64_t growth) {
  uint32_t kind = le32(s, cmd);
  if (kind == kLcSegment64) {
    uint64_t filesize = le64(s, cmd + 48);
    uint64_t grown = filesize + growth;
    if (grown < filesize) return macho_error(p, "__LINKEDIT filesize overflow");
    set_le64(s, cmd + 48, grown);
    uint64_t vmsize = le64(s, cmd + 32);
    uint64_t rounded = round_up(grown, kVmRound);
    if (rounded < grown) rounded = grown;
    set_le64(s, cmd + 32, std::max(vmsize, rounded));
    return vz::ok();
  }
  if (kind == kLcSegment) {
    VZ_TRY(uint64_t grown, checked_range(p, le32(s, cmd + 36), growth, "__LINKEDIT filesize"));
    if (grown >= (uint64_t(1) << 32)) return macho_error(p, "__LINKEDIT filesize exceeds u32");
    uint64_t rounded = round_up(grown, kVmRound);
    if (rounded >= (uint64_t(1) << 32)) return macho_error(p, "__LINKEDIT vmsize exceeds u32");
    set_le32(s, cmd + 36, uint32_t(grown));
    set_le32(s, cmd + 28, uint32_t(std::max<uint64_t>(le32(s, cmd + 28), rounded)));
    return vz::ok();
  }
  return macho_error(p, "__LINKEDIT command was not a segment command");
}

uint64_t page_count(uint64_t limit) { return (limit + 4095) / 4096; }

// Told when the bytes before the signature are final for an attempt, so that
// a large file can be written out while its pages are hashed. The bytes that
// are still those of the source file at the same offsets are cloned or copied
// inside the kernel where the file system can; the rest come from memory.
class BodySink {
 public:
  BodySink(TempFile& file, int source_fd) : file_(file), source_fd_(source_fd) {}
  ~BodySink() { (void)wait(); }
  // body[unchanged_from, unchanged_to) equals the source file there.
  void body_ready(std::string_view body, uint64_t unchanged_from, uint64_t unchanged_to) {
    (void)wait();
    status_ = vz::ok();
    unchanged_to = std::min<uint64_t>(unchanged_to, body.size());
    unchanged_from = std::min(unchanged_from, unchanged_to);
    writer_ = std::thread([this, body, unchanged_from, unchanged_to] {
      status_ = write(body, unchanged_from, unchanged_to);
    });
  }
  vz::Status wait() {
    if (writer_.joinable()) writer_.join();
    return status_;
  }

 private:
  vz::Status write(std::string_view body, uint64_t from, uint64_t to) {
    if (!tried_clone_ && source_fd_ >= 0) {
      tried_clone_ = true;
      cloned_ = file_.clone_from(source_fd_);
    }
    VZ_TRY_STATUS(file_.write_at(0, body.substr(0, from)));
    if (!cloned_) VZ_TRY_STATUS(copy_unchanged(body, from, to));
    return file_.write_at(to, body.substr(to));
  }

  // body[from, to) from the source file inside the kernel, in pieces side by
  // side: one thread alone copies at a fraction of the memory's speed. What
  // cannot be copied so is written from memory.
  vz::Status copy_unchanged(std::string_view body, uint64_t from, uint64_t to) {
    constexpr uint64_t kPiece = 32 << 20;
    const uint64_t length = to - from;
    const unsigned threads = std::clamp<unsigned>(std::thread::hardware_concurrency() / 2, 1, 4);
    const uint64_t pieces = std::clamp<uint64_t>(length / kPiece, 1, threads);
    const uint64_t each = (length / pieces + 4095) / 4096 * 4096;
    std::vector<vz::Status> results(pieces);
    auto copy_piece = [&](uint64_t i) {
      uint64_t start = from + i * each;
      uint64_t len = std::min(each, to - std::min(to, start));
      uint64_t copied = 0;
      if (source_fd_ >= 0 && len > 0) {
        auto c = file_.copy_from(source_fd_, start, len);
        if (!c) {
          results[i] = std::move(c).error();
          return;
        }
        copied = *c;
      }
      results[i] = file_.write_at(start + copied, body.substr(start + copied, len - copied));
    };
    std::vector<std::thread> helpers;
    for (uint64_t i = 1; i < pieces; ++i) helpers.emplace_back(copy_piece, i);
    copy_piece(0);
    for (auto& t : helpers) t.join();
    for (auto& r : results) VZ_TRY_STATUS(std::move(r));
    return vz::ok();
  }

  TempFile& file_;
  int source_fd_;
  bool tried_clone_ = false;
  bool cloned_ = false;
  std::thread writer_;
  vz::Status status_;
};

constexpr size_t kOverlapWriteFrom = 4 << 20;

struct SignedBuffer {
  SliceBuffer bytes;
  uint32_t cputype = 0;
  uint32_t cpusubtype = 0;
};

// Signs one slice in two halves. prepare() makes the signature room and
// hashes the code pages, which depend only on the file, the names and the
// entitlements; finish() builds the signature with the Info.plist and
// CodeResources digests and copies it into the room. A CMS signature that
// outgrows its reservation sends finish() through prepare() again.
class SliceSigner {
 public:
  SliceSigner(const path& p, SliceBuffer s, BodySink* sink);
  vz::Status prepare(const MachoSignRequest& req);
  vz::Result<SignedBuffer> finish(const MachoSignRequest& req);

 private:
  path p_;
  SliceBuffer s_;
  BodySink* sink_;
  int attempt_ = 0;
  Layout l_;
  bool executable_ = false;
  bool has_signer_ = false;
  uint64_t padding_end_ = 0;
  std::string requirements_;
  std::string ent_blob_;
  std::optional<std::string> der_blob_;
  uint64_t reservation_ = 0;
  uint64_t code_limit_ = 0;
  uint64_t room_ = 0;
  std::vector<uint8_t> table_;
};

vz::Result<SignedBuffer> sign_slice(const path& p, SliceBuffer s, const MachoSignRequest& req, BodySink* sink);

}  // namespace

vz::Status require_bytes(const path& p, uint64_t available, uint64_t needed, std::string_view label) {
  if (available < needed)
    return macho_error(p, fmt::format("{} requires {} bytes, file only has {}", label, needed, available));
  return vz::ok();
}

vz::Result<uint64_t> checked_range(const path& p, uint64_t offset, uint64_t length, std::string_view label) {
  uint64_t end = offset + length;
  if (end < offset) return macho_error(p, fmt::format("{} offset overflow", label));
  return end;
}

vz::Result<SignedSlice> sign_macho_slice(const path& p, std::string s, const MachoSignRequest& req) {
  VZ_TRY(SignedBuffer b, sign_slice(p, SliceBuffer(std::move(s)), req, nullptr));
  return SignedSlice{std::move(b.bytes).take_string(), b.cputype, b.cpusubtype};
}

namespace {

SliceSigner::SliceSigner(const path& p, SliceBuffer s, BodySink* sink) : p_(p), s_(std::move(s)), sink_(sink) {}

vz::Status SliceSigner::prepare(const MachoSignRequest& req) {
  const path& p = p_;
  SliceBuffer& s = s_;
  Layout& l = l_;
  if (attempt_ == 0) {
    VZ_TRY(l, walk_load_commands(p, s));
    executable_ = l.filetype == kFiletypeExecute;
    padding_end_ = s.size();
    if (l.min_data_offset && *l.min_data_offset > l.lc_end)
      padding_end_ = std::min<uint64_t>(*l.min_data_offset, s.size());
    requirements_ = signature::empty_requirements_blob();
    VZ_TRY(std::string xml, signature::entitlements_xml(req.entitlements));
    ent_blob_ = signature::entitlements_xml_blob(xml);
    if (executable_) {
      VZ_TRY(der_blob_, signature::entitlements_der_blob(req.entitlements));
    }
    has_signer_ = static_cast<bool>(req.cms_signer);
    reservation_ = req.signature_reservation;
  }
  ++attempt_;
  const bool executable = executable_;
  const bool has_signer = has_signer_;
  const std::optional<std::string>& der_blob = der_blob_;

  if (sink_) VZ_TRY_STATUS(sink_->wait());
  // Estimate with the code limit the signature will cover: the existing
  // room's offset; for a command whose room is still to be made (its
  // offset means nothing yet), the end of __LINKEDIT rounded up to 16;
  // without a command, the slice's length.
  uint64_t estimate_limit = s.size();
  bool room_known = false;
  if (l.code_signature_cmd && le32(s, *l.code_signature_cmd + 12) != 0) {
    estimate_limit = le32(s, *l.code_signature_cmd + 8);
    room_known = true;
  }
  if (!room_known && l.code_signature_cmd && l.linkedit_cmd) {
    auto end = linkedit_end(p, s, *l.linkedit_cmd);
    if (end && *end <= s.size()) estimate_limit = round_up(*end, 16);
  }
  uint64_t blobs = 5 + (der_blob ? 1 : 0) - (has_signer ? 0 : 1);
  uint64_t G = 12 + 8 * blobs + 2 * (90 + req.identifier.size() + req.team_id.size()) + requirements_.size() +
               ent_blob_.size() + (der_blob ? der_blob->size() : 0) + (has_signer ? reservation_ : 0) +
               52 * (page_count(estimate_limit) + 5 + (executable ? 2 : 0));

  if (!l.code_signature_cmd) {
    // Right after the last command the walk reads, which is where a reader
    // looks for one more command; the header's size of the commands covers
    // it afterwards.
    uint64_t L = l.walked_end;
    bool free = L + 16 <= padding_end_;
    if (free) {
      if (L + 16 > s.size()) return macho_error(p, "Mach-O ended before available load command padding");
      for (uint64_t i = 0; i < 16; ++i) free = free && s.data()[L + i] == '\0';
    }
    if (!free) return error::needs_code_signature_allocation(p, G);
    set_le32(s, L, kLcCodeSignature);
    set_le32(s, L + 4, 16);
    set_le32(s, L + 8, 0);
    set_le32(s, L + 12, 0);
    set_le32(s, 16, le32(s, 16) + 1);
    const uint64_t lc_end = std::max(l.lc_end, L + 16);
    set_le32(s, 20, uint32_t(lc_end - l.header_size));
    VZ_TRY(Layout again, walk_load_commands(p, s));
    if (again.code_signature_cmd != L) return macho_error(p, "the new LC_CODE_SIGNATURE is not where the load commands end");
    l.code_signature_cmd = L;
    l.lc_end = lc_end;
    l.walked_end = L + 16;
  }
  const uint64_t cs = *l.code_signature_cmd;
  uint64_t S = le32(s, cs + 8), D = le32(s, cs + 12);
  if (D != 0) {
    VZ_TRY(uint64_t end, checked_range(p, S, D, "code signature"));
    // A room that lies beyond the slice would be made real by the growth.
    VZ_TRY_STATUS(require_bytes(p, s.size(), end, "code signature"));
    VZ_TRY_STATUS(check_existing_room(p, s, l, S, end));
  }
  if (D != 0 && D >= G) {
    std::memset(s.data() + S, 0, D);
    s.mark_tail(S);
  } else if (D != 0) {
    if (S + D < s.size()) return macho_error(p, "cannot grow a code signature that is not at the end of the Mach-O slice");
    if (!l.linkedit_cmd) return macho_error(p, "missing __LINKEDIT segment for code signature");
    if (G >= (uint64_t(1) << 32)) return macho_error(p, "code signature size exceeds u32");
    VZ_TRY_STATUS(grow_linkedit(p, s, *l.linkedit_cmd, G - D));
    if (s.size() > S) s.resize(S);
    s.resize(S + G);
    set_le32(s, cs + 12, uint32_t(G));
  } else {
    if (!l.linkedit_cmd) return macho_error(p, "missing __LINKEDIT segment for code signature");
    VZ_TRY(uint64_t E, linkedit_end(p, s, *l.linkedit_cmd));
    if (E > s.size()) return macho_error(p, "__LINKEDIT extends beyond the Mach-O slice");
    // The slice is cut at E before the room is added.
    if (l.tables_end > E) return macho_error(p, "a link-edit table extends beyond __LINKEDIT");
    if (E < l.other_segments_end) return macho_error(p, "__LINKEDIT does not end after every other segment");
    uint64_t O = round_up(E, 16);
    if (E > 0xfffffff0) return macho_error(p, "code signature offset exceeds u32");
    VZ_TRY(uint64_t growth, checked_range(p, O - E, G, "__LINKEDIT code signature growth"));
    if (G >= (uint64_t(1) << 32)) return macho_error(p, "code signature size exceeds u32");
    VZ_TRY_STATUS(grow_linkedit(p, s, *l.linkedit_cmd, growth));
    s.resize(E);
    s.resize(O + G);
    set_le32(s, cs + 8, uint32_t(O));
    set_le32(s, cs + 12, uint32_t(G));
  }

  code_limit_ = le32(s, cs + 8);
  room_ = le32(s, cs + 12);
  // Every change above lies in the load commands or at the end.
  if (sink_) sink_->body_ready(std::string_view(s.data(), code_limit_), l.lc_end, s.tail_from());
  table_.clear();
  if (code_limit_ <= s.size()) table_ = signature::hash_code_pages(s.view(), code_limit_);
  return vz::ok();
}

vz::Result<SignedBuffer> SliceSigner::finish(const MachoSignRequest& req) {
  for (;;) {
    signature::SignatureInputs in;
    in.identifier = req.identifier;
    in.team_id = req.team_id;
    in.macho = s_.view();
    in.requirements = requirements_;
    in.entitlements_xml = ent_blob_;
    in.code_limit = code_limit_;
    in.exec_seg_base = l_.text_base;
    in.exec_seg_limit = l_.text_limit;
    in.exec_seg_flags = signature::exec_segment_flags(req.entitlements, executable_);
    in.entitlements_der = der_blob_;
    if (req.info_plist) in.info_plist = std::string_view(*req.info_plist);
    if (req.code_resources) in.code_resources = std::string_view(*req.code_resources);
    in.executable = executable_;

    auto sig = signature::build_embedded_signature(in, has_signer_ ? &req.cms_signer : nullptr, reservation_, table_);
    if (sink_) VZ_TRY_STATUS(sink_->wait());
    if (sig) {
      if (sig->size() > room_) return macho_error(p_, "encoded signature exceeded reserved LC_CODE_SIGNATURE size");
      std::memcpy(s_.data() + code_limit_, sig->data(), sig->size());
      std::memset(s_.data() + code_limit_ + sig->size(), 0, room_ - sig->size());
      SignedBuffer out;
      out.cputype = le32(s_, 4);
      out.cpusubtype = le32(s_, 8);
      out.bytes = std::move(s_);
      return out;
    }
    if (!sig.error().is(error::CodeSignError::SignatureTooLarge)) return std::move(sig).error();
    const auto* f = error::fields(sig.error());
    uint64_t next = std::max<uint64_t>({f ? f->actual : 0, 2 * reservation_, 16384});
    reservation_ = round_up(next, 4096);
    if (attempt_ >= kMaxSignAttempts) break;
    VZ_TRY_STATUS(prepare(req));
  }
  return macho_error(p_, "CMS signature did not fit after repeated reservation growth");
}

vz::Result<SignedBuffer> sign_slice(const path& p, SliceBuffer s, const MachoSignRequest& req, BodySink* sink) {
  SliceSigner signer(p, std::move(s), sink);
  VZ_TRY_STATUS(signer.prepare(req));
  return signer.finish(req);
}

}  // namespace

vz::Result<std::string> sign_macho_bytes(const path& p, std::string bytes, const MachoSignRequest& req) {
  if (bytes.size() < 4) return macho_error(p, "file is too small");
  uint32_t magic = be32(bytes, 0);
  if (magic == kFatMagic64) return macho_error(p, "64-bit fat Mach-O headers are not supported yet");
  if (magic != kFatMagic) {
    VZ_TRY(SignedSlice slice, sign_macho_slice(p, std::move(bytes), req));
    return std::move(slice.bytes);
  }
  VZ_TRY_STATUS(require_bytes(p, bytes.size(), 8, "fat header"));
  const uint64_t n = be32(bytes, 4);
  if (n > kMaxFatSlices) return macho_error(p, fmt::format("fat file has {} slices, more than {}", n, kMaxFatSlices));
  VZ_TRY_STATUS(require_bytes(p, bytes.size(), 8 + 20 * n, "fat architecture table"));
  struct Arch {
    uint64_t offset, size;
    uint32_t align;
    uint32_t cputype, cpusubtype;
  };
  std::vector<Arch> archs;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t r = 8 + 20 * i;
    Arch a{be32(bytes, r + 8), be32(bytes, r + 12), be32(bytes, r + 16), be32(bytes, r), be32(bytes, r + 4)};
    VZ_TRY_STATUS(require_bytes(p, bytes.size(), a.offset + a.size, "fat architecture slice"));
    if (a.align > 63) return macho_error(p, fmt::format("invalid fat arch alignment {}", a.align));
    // The slice sits at a multiple of its alignment: an alignment larger
    // than the file cannot be, and would only add zero bytes to the output.
    if (a.align >= 32 || a.offset % (uint64_t(1) << a.align) != 0)
      return macho_error(p, fmt::format("fat architecture slice offset {} is not a multiple of 2^{}", a.offset, a.align));
    archs.push_back(a);
  }
  // Slices lie after the table, each in bytes of its own: every slice is
  // signed and written once, so the output stays near the size of the file.
  std::vector<Arch> by_offset = archs;
  std::sort(by_offset.begin(), by_offset.end(), [](const Arch& a, const Arch& b) { return a.offset < b.offset; });
  uint64_t taken_to = 8 + 20 * n;
  for (const Arch& a : by_offset) {
    if (a.offset < taken_to) return macho_error(p, fmt::format("fat architecture slice at offset {} overlaps the table or another slice", a.offset));
    taken_to = a.offset + a.size;
  }
  // One slice per architecture: the loader picks one, a second is dead
  // weight. The capability bits of the subtype do not make another one.
  for (size_t i = 0; i < archs.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (archs[i].cputype == archs[j].cputype &&
          (archs[i].cpusubtype & ~kCpuSubtypeCapabilities) == (archs[j].cpusubtype & ~kCpuSubtypeCapabilities))
        return macho_error(p, fmt::format("fat file holds the architecture 0x{:x}/0x{:x} twice", archs[i].cputype,
                                          archs[i].cpusubtype));
  VZ_TRY(auto signed_slices, parallel_try_map<SignedSlice>(archs.size(), [&](size_t i) {
           return sign_macho_slice(p, bytes.substr(archs[i].offset, archs[i].size), req);
         }));
  std::vector<uint64_t> offsets;
  uint64_t cursor = 8 + 20 * n;
  for (size_t i = 0; i < archs.size(); ++i) {
    if (archs[i].align > 63) return macho_error(p, fmt::format("invalid fat arch alignment {}", archs[i].align));
    uint64_t unit = uint64_t(1) << archs[i].align;
    uint64_t off = cursor % unit == 0 ? cursor : (cursor / unit + 1) * unit;
    if (off < cursor) return macho_error(p, "fat Mach-O data offset overflow");
    offsets.push_back(off);
    VZ_TRY(cursor, checked_range(p, off, signed_slices[i].bytes.size(), "fat Mach-O data"));
  }
  if (cursor >= (uint64_t(1) << 32)) return macho_error(p, "fat Mach-O exceeds 32-bit offsets");
  std::string out;
  out.reserve(cursor);
  put_be32(out, kFatMagic);
  put_be32(out, uint32_t(n));
  for (size_t i = 0; i < archs.size(); ++i) {
    put_be32(out, signed_slices[i].cputype);
    put_be32(out, signed_slices[i].cpusubtype);
    put_be32(out, uint32_t(offsets[i]));
    put_be32(out, uint32_t(signed_slices[i].bytes.size()));
    put_be32(out, archs[i].align);
  }
  for (size_t i = 0; i < archs.size(); ++i) {
    out.resize(offsets[i], '\0');
    out += signed_slices[i].bytes;
    signed_slices[i].bytes.clear();
    signed_slices[i].bytes.shrink_to_fit();
  }
  return out;
}

namespace {

// Room for the signature of a thin file: the page hashes of both kinds, the
// first CMS reservation and the other blobs.
size_t signature_room(size_t size) { return (size / 4096 + 16) * 64 + 131072; }

// Small and fat files: read, signed in memory and written whole.
vz::Status sign_whole_file(const path& p, const MachoSignRequest& req) {
  std::string bytes;
  if (auto map = PrivateFileMap::open(p, signature_room)) {
    bytes.reserve(map->file_size() + signature_room(map->file_size()));
    bytes.assign(map->view());
  } else {
    VZ_TRY(bytes, read_file_nofollow(p, signature_room));
  }
  VZ_TRY(std::string out, sign_macho_bytes(p, std::move(bytes), req));
  return replace_file(p, out, 0755);
}

}  // namespace

// A large thin file is signed in its private map: its body goes to the new
// file while its pages are hashed, the signature after it.
struct PendingMachoSign::State {
  path p;
  MachoSignRequest req;
  std::optional<TempFile> tmp;
  int source_fd = -1;  // kept open for the in-kernel copy even if the map is dropped
  std::optional<BodySink> sink;
  std::optional<SliceSigner> signer;

  ~State() {
    sink.reset();  // joins the writer, which reads the signer's bytes
    signer.reset();
    if (source_fd >= 0) ::close(source_fd);
  }
};

PendingMachoSign::PendingMachoSign(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingMachoSign::PendingMachoSign(PendingMachoSign&&) noexcept = default;
PendingMachoSign::~PendingMachoSign() = default;

vz::Result<PendingMachoSign> begin_sign_macho_file(const path& p, const MachoSignRequest& req) {
  auto state = std::make_unique<PendingMachoSign::State>();
  state->p = p;
  state->req = req;
  auto map = PrivateFileMap::open(p, signature_room);
  if (!map || map->file_size() < kOverlapWriteFrom || be32(map->view(), 0) == kFatMagic ||
      be32(map->view(), 0) == kFatMagic64)
    return PendingMachoSign(std::move(state));  // all of it in finish()
  VZ_TRY(TempFile tmp, TempFile::create(p, 0755));
  state->tmp.emplace(std::move(tmp));
  state->source_fd = ::fcntl(map->fd(), F_DUPFD_CLOEXEC, 0);
  state->sink.emplace(*state->tmp, state->source_fd);
  state->signer.emplace(p, SliceBuffer(std::move(map).value()), &*state->sink);
  VZ_TRY_STATUS(state->signer->prepare(state->req));
  return PendingMachoSign(std::move(state));
}

vz::Status PendingMachoSign::finish(std::optional<std::string> info_plist, std::optional<std::string> code_resources) {
  State& st = *state_;
  st.req.info_plist = std::move(info_plist);
  st.req.code_resources = std::move(code_resources);
  if (!st.signer) return sign_whole_file(st.p, st.req);
  auto r = st.signer->finish(st.req);
  VZ_TRY_STATUS(st.sink->wait());
  if (!r) return std::move(r).error();
  std::string_view out = r->bytes.view();
  uint64_t code_limit = 0;
  {
    VZ_TRY(Layout l, walk_load_commands(st.p, out));
    if (!l.code_signature_cmd) return macho_error(st.p, "the signed file has no LC_CODE_SIGNATURE");
    code_limit = le32(out, *l.code_signature_cmd + 8);
  }
  VZ_TRY_STATUS(st.tmp->write_at(code_limit, out.substr(code_limit)));
  VZ_TRY_STATUS(st.tmp->truncate(out.size()));
  VZ_TRY_STATUS(st.tmp->commit());
  // The old file's map and descriptors hold the last references to it: the
  // blocks are freed when they go, which need not hold up the caller.
  auto held = std::make_shared<std::pair<std::unique_ptr<State>, std::optional<SignedBuffer>>>(
      std::move(state_), std::move(r).value());
  release_in_background([held] { held->second.reset(); held->first.reset(); });
  return vz::ok();
}

vz::Status sign_macho_file(const path& p, const MachoSignRequest& req) {
  VZ_TRY(PendingMachoSign pending, begin_sign_macho_file(p, req));
  return pending.finish(req.info_plist, req.code_resources);
}

}  // namespace sealtide::macho
