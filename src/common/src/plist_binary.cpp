// Our own reader and writer of the binary property-list form ("bplist00").
// The reader goes straight from the bytes into plain values and checks the
// object graph as it goes: every offset and reference inside the file, no
// object inside itself, nesting bounded, dictionary keys read by length (so a
// key holding U+0000 is read whole), and what the values take in memory
// counted before it is taken. Objects may be shared, so a small file could
// stand for an enormous tree: an object read for the first time from bytes
// no other object read is paid for by those bytes, and everything read again
// together is held to a fixed amount of memory. The writer keeps every value
// the reader reads: unsigned integers above INT64_MAX in the 16-byte form,
// texts holding U+0000 whole.
#include "plist_limits.hpp"
#include "vz/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vz::detail {
namespace {

constexpr size_t kTrailer = 32;
constexpr std::string_view kMagic = "bplist00";

// What a value takes where it stands: its slot in an array (or the top), a
// key's and a value's halves of a dictionary entry.
constexpr uint64_t kValueSlot = sizeof(Plist);
constexpr uint64_t kKeySlot = sizeof(std::string);
static_assert(sizeof(std::pair<std::string, Plist>) == kKeySlot + kValueSlot);

// What a bit for each of `n` things takes from the heap, in 64-bit words.
constexpr uint64_t bits_block(uint64_t n) { return heap_block((n + 63) / 64 * 8); }

Error parse_error(std::string why) { return Error(PlistError::Parse, "binary property list: " + std::move(why)); }

uint64_t big_endian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// UTF-16 big-endian, `units` of it: the bytes it becomes as UTF-8, a lone
// surrogate as U+FFFD.
template <class Put>
void each_code_point(const unsigned char* p, size_t units, Put put) {
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = (uint32_t(p[2 * i]) << 8) | p[2 * i + 1];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t low = (uint32_t(p[2 * i + 2]) << 8) | p[2 * i + 3];
      if (low >= 0xDC00 && low < 0xE000) {
        put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
}

uint64_t utf16_as_utf8_size(const unsigned char* p, size_t units) {
  uint64_t n = 0;
  each_code_point(p, units, [&](uint32_t cp) { n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; });
  return n;
}

std::string utf16_to_utf8(const unsigned char* p, size_t units, uint64_t size) {
  std::string out;
  out.reserve(size);
  each_code_point(p, units, [&](uint32_t cp) { append_utf8(out, cp); });
  return out;
}

// One bit for each byte of the objects' area.
class ByteSet {
 public:
  explicit ByteSet(uint64_t bytes) : words_((bytes + 63) / 64, 0) {}
  bool has(uint64_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void add(uint64_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
  // Whether any of [from, to) is in the set.
  bool any(uint64_t from, uint64_t to) const {
    for (; from < to && from % 64 != 0; ++from)
      if (has(from)) return true;
    for (; from + 64 <= to; from += 64)
      if (words_[from / 64] != 0) return true;
    for (; from < to; ++from)
      if (has(from)) return true;
    return false;
  }
  void add(uint64_t from, uint64_t to) {
    for (; from < to && from % 64 != 0; ++from) add(from);
    for (; from + 64 <= to; from += 64) words_[from / 64] = ~uint64_t{0};
    for (; from < to; ++from) add(from);
  }

 private:
  std::vector<uint64_t> words_;
};

class Reader {
 public:
  Reader(std::string_view bytes, PlistReadLimit limit)
      : b_(reinterpret_cast<const unsigned char*>(bytes.data())),
        size_(bytes.size()),
        memory_(limit, kPlistOwnMemoryPerByte * bytes.size(), kPlistSharedMemory) {}

  Result<Plist> read(PlistReadCost* cost) {
    if (size_ < kMagic.size() + kTrailer || std::memcmp(b_, kMagic.data(), kMagic.size()) != 0)
      return parse_error("too short or not version 00");
    const unsigned char* t = b_ + size_ - kTrailer;
    offset_size_ = t[6];
    ref_size_ = t[7];
    count_ = big_endian(t + 8, 8);
    const uint64_t top = big_endian(t + 16, 8);
    table_ = big_endian(t + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return parse_error("bad integer sizes");
    const uint64_t table_room = size_ - kTrailer;
    if (count_ == 0 || top >= count_ || table_ < kMagic.size() || table_ > table_room ||
        count_ > (table_room - table_) / offset_size_)
      return parse_error("object table outside the file");
    Result<Plist> out = [&]() -> Result<Plist> {
      // What the reader keeps of the objects and their bytes, then the top.
      VZ_TRY_STATUS(spend(true, bits_block(count_) + 2 * bits_block(table_)));
      on_path_.assign(count_, false);
      read_.emplace(table_);
      counted_.emplace(table_);
      VZ_TRY_STATUS(spend(true, kValueSlot));
      return object(top, 0);
    }();
    if (cost) *cost = memory_.most();
    return out;
  }

 private:
  Result<uint64_t> offset_of(uint64_t ref) const {
    if (ref >= count_) return parse_error("reference to no object");
    uint64_t off = big_endian(b_ + table_ + ref * offset_size_, offset_size_);
    if (off < kMagic.size() || off >= table_) return parse_error("object outside the file");
    return off;
  }

  // `n` bytes from `at` lie inside the objects' area.
  bool fits(uint64_t at, uint64_t n) const { return at <= table_ && n <= table_ - at; }

  // The `i`th of the references from `at`.
  uint64_t ref_at(uint64_t at, uint64_t i) const { return big_endian(b_ + at + i * ref_size_, ref_size_); }

  // The length that follows a marker whose low nibble is 15: an integer object.
  Result<uint64_t> length(uint64_t& at, unsigned nibble) const {
    if (nibble != 0xF) return nibble;
    if (!fits(at, 1)) return parse_error("length outside the file");
    const unsigned char m = b_[at];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return parse_error("bad length");
    const uint64_t n = uint64_t{1} << (m & 0x0F);
    if (!fits(at + 1, n)) return parse_error("length outside the file");
    uint64_t v = big_endian(b_ + at + 1, n);
    at += 1 + n;
    return v;
  }

  // An object at `off` whose bytes end before `end` is read: true when none
  // of its bytes was read before, so that they pay for it. Otherwise it is
  // shared (referred to again, or lying in another object's bytes), and its
  // first byte is marked read, so that what refers to it again finds it so.
  bool first_read(uint64_t off, uint64_t end) {
    if (read_->any(off, end)) {
      read_->add(off);
      return false;
    }
    read_->add(off, end);
    return true;
  }

  // Memory about to be taken, by an object read for the first time or by a
  // shared one: each part within its bound, both within the read's limit.
  Status spend(bool own, uint64_t bytes) {
    switch (memory_.take(bytes, own)) {
      case ReadMemory::Over::No:
        return ok();
      case ReadMemory::Over::Bound:
        return parse_error("expands beyond its size");
      case ReadMemory::Over::Limit:
        break;
    }
    return memory_.over_limit();
  }

  // The slots of the `refs` references from `at`, the first `keys` of them
  // a dictionary's keys: the slot of an object yet to be read that no slot
  // counted as its own before is its own, the rest are shared. However many
  // containers refer to an object before it is read, one of its slots is
  // its own.
  Status spend_slots(uint64_t at, uint64_t refs, uint64_t keys) {
    uint64_t own = 0, shared = 0;
    for (uint64_t i = 0; i < refs; ++i) {
      const uint64_t slot = i < keys ? kKeySlot : kValueSlot;
      auto off = offset_of(ref_at(at, i));
      if (off && !read_->has(*off) && !counted_->has(*off)) {
        counted_->add(*off);
        own += slot;
      } else {
        shared += slot;
      }
    }
    VZ_TRY_STATUS(spend(true, own));
    return spend(false, shared);
  }

  Result<std::string> text(uint64_t ref) {
    VZ_TRY(uint64_t off, offset_of(ref));
    uint64_t at = off;
    const unsigned char m = b_[at++];
    VZ_TRY(uint64_t n, length(at, m & 0x0F));
    if ((m & 0xF0) == 0x50) {
      if (!fits(at, n)) return parse_error("string outside the file");
      // Bytes that are not UTF-8 are read as U+FFFD, as the writer writes
      // them: two keys that differ only there are one key.
      std::string_view bytes(reinterpret_cast<const char*>(b_ + at), n);
      const bool valid = is_valid_utf8(bytes);
      const uint64_t block = valid ? text_block(n) : reserved_text_block(lossy_utf8_size(bytes));
      VZ_TRY_STATUS(spend(first_read(off, at + n), block));
      return valid ? std::string(bytes) : lossy_utf8(bytes);
    }
    if ((m & 0xF0) == 0x60) {
      if (n > table_ / 2 || !fits(at, 2 * n)) return parse_error("string outside the file");
      const uint64_t size = utf16_as_utf8_size(b_ + at, n);
      VZ_TRY_STATUS(spend(first_read(off, at + 2 * n), reserved_text_block(size)));
      return utf16_to_utf8(b_ + at, n, size);
    }
    return parse_error("dictionary key is not a string");
  }

  Result<Plist> object(uint64_t ref, int depth) {
    VZ_TRY(uint64_t off, offset_of(ref));
    uint64_t at = off;
    const unsigned char m = b_[at++];
    const unsigned kind = m >> 4, nibble = m & 0x0F;
    // A value of `n` bytes after its marker, with nothing on the heap.
    auto scalar = [&](uint64_t n) { first_read(off, at + n); };
    switch (kind) {
      case 0x0:
        if (m == 0x08 || m == 0x09) {
          scalar(0);
          return Plist(m == 0x09);
        }
        return parse_error("null or fill object");
      case 0x1: {
        if (nibble > 4) return parse_error("integer wider than 16 bytes");
        const uint64_t n = uint64_t{1} << nibble;
        if (!fits(at, n)) return parse_error("integer outside the file");
        scalar(n);
        if (n < 8) return Plist(PlistInt{static_cast<int64_t>(big_endian(b_ + at, n)), false});
        if (n == 8) return Plist(PlistInt{static_cast<int64_t>(big_endian(b_ + at, 8)), false});
        // 16 bytes: a value above INT64_MAX up to 2^64-1, or a negative one.
        const uint64_t high = big_endian(b_ + at, 8), low = big_endian(b_ + at + 8, 8);
        if (high == 0) return Plist(low);
        if (high == ~uint64_t{0} && (low >> 63) != 0) return Plist(PlistInt{static_cast<int64_t>(low), false});
        return parse_error("integer outside 64 bits");
      }
      case 0x2: {
        if (nibble != 2 && nibble != 3) return parse_error("bad real size");
        const uint64_t n = uint64_t{1} << nibble;
        if (!fits(at, n)) return parse_error("real outside the file");
        scalar(n);
        const uint64_t bits = big_endian(b_ + at, n);
        if (n == 4) {
          float f;
          uint32_t b32 = static_cast<uint32_t>(bits);
          std::memcpy(&f, &b32, 4);
          return Plist(static_cast<double>(f));
        }
        double d;
        std::memcpy(&d, &bits, 8);
        return Plist(d);
      }
      case 0x3: {
        if (m != 0x33 || !fits(at, 8)) return parse_error("bad date");
        scalar(8);
        const uint64_t bits = big_endian(b_ + at, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        // Only years the XML form can hold too; anything else is not a date
        // anyone wrote. The seconds are kept as read.
        if (!date_in_range(d)) return parse_error("date out of range");
        return Plist(PlistDate::from_seconds(d));
      }
      case 0x4: {
        VZ_TRY(uint64_t n, length(at, nibble));
        if (!fits(at, n)) return parse_error("data outside the file");
        VZ_TRY_STATUS(spend(first_read(off, at + n), text_block(n)));
        return Plist::data(std::string(reinterpret_cast<const char*>(b_ + at), n));
      }
      case 0x5:
      case 0x6: {
        VZ_TRY(std::string s, text(ref));
        return Plist(std::move(s));
      }
      case 0x8: {
        const uint64_t n = nibble + 1;
        if (n > 8 || !fits(at, n)) return parse_error("bad UID");
        scalar(n);
        return Plist(PlistUid{big_endian(b_ + at, n)});
      }
      case 0xA:
      case 0xC:
      case 0xD: {
        if (depth >= kMaxPlistDepth) return parse_error("nested too deep");
        if (on_path_[ref]) return parse_error("an object contains itself");
        VZ_TRY(uint64_t n, length(at, nibble));
        const bool dict = kind == 0xD;
        const uint64_t refs = dict ? 2 * n : n;
        if ((dict && n > table_ / 2) || refs > table_ / ref_size_ || !fits(at, refs * ref_size_))
          return parse_error("references outside the file");
        // The container's block beyond its slots (and what merging a
        // dictionary's keys takes while it runs), then the slots, all before
        // any of it is taken.
        const uint64_t slots = n * (dict ? kKeySlot + kValueSlot : kValueSlot);
        const uint64_t scratch = dict ? merge_scratch(n) : 0;
        const bool own = first_read(off, at + refs * ref_size_);
        VZ_TRY_STATUS(spend(own, heap_block(slots) - slots + scratch));
        VZ_TRY_STATUS(spend_slots(at, refs, dict ? n : 0));
        on_path_[ref] = true;
        Result<Plist> out = dict ? dictionary(at, n, depth) : array(at, n, depth);
        on_path_[ref] = false;
        memory_.give_back(scratch, own);
        return out;
      }
      default:
        return parse_error("unknown object type");
    }
  }

  Result<Plist> array(uint64_t at, uint64_t n, int depth) {
    PlistArray a;
    a.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      VZ_TRY(Plist v, object(ref_at(at, i), depth + 1));
      a.push_back(std::move(v));
    }
    return Plist(std::move(a));
  }

  Result<Plist> dictionary(uint64_t at, uint64_t n, int depth) {
    PlistDict d;
    d.items.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      VZ_TRY(std::string key, text(ref_at(at, i)));
      VZ_TRY(Plist v, object(ref_at(at, n + i), depth + 1));
      d.items.emplace_back(std::move(key), std::move(v));
    }
    // A key given twice keeps its last value, in the place of the first.
    merge_repeated_keys(d.items);
    return Plist(std::move(d));
  }

  const unsigned char* b_;
  uint64_t size_;
  unsigned offset_size_ = 0, ref_size_ = 0;
  uint64_t count_ = 0, table_ = 0;
  std::vector<bool> on_path_;
  // The objects' bytes already read; the objects whose slot was counted as
  // their own.
  std::optional<ByteSet> read_, counted_;
  ReadMemory memory_;
};

}  // namespace

bool is_binary_plist(std::string_view bytes) { return bytes.starts_with("bplist"); }

Result<Plist> parse_binary_plist(std::string_view bytes, PlistReadLimit limit, PlistReadCost* cost) {
  return Reader(bytes, limit).read(cost);
}

// ---- the writer --------------------------------------------------------------

namespace {

void put_big_endian(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The fewest of 1, 2, 4 or 8 bytes that hold `v`.
size_t width_of(uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFF) return 4;
  return 8;
}

unsigned log2_of(size_t width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

// A marker with its count: in the low nibble, or after it as an integer.
void put_head(std::string& out, unsigned kind, uint64_t count) {
  if (count < 0x0F) {
    out.push_back(static_cast<char>(kind << 4 | count));
    return;
  }
  out.push_back(static_cast<char>(kind << 4 | 0x0F));
  const size_t w = width_of(count);
  out.push_back(static_cast<char>(0x10 | log2_of(w)));
  put_big_endian(out, count, w);
}

// UTF-8 to UTF-16 big-endian; each byte that does not begin a valid
// sequence becomes U+FFFD.
std::string utf16_units(std::string_view s, uint64_t& units) {
  std::string out;
  units = 0;
  auto put = [&](uint32_t u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
    ++units;
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not text.
    valid = valid && !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                       (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF);
    if (!valid) {
      put(0xFFFD);
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

class Writer {
 public:
  std::string write(const Plist& top) {
    // Objects numbered as they are met, the top one first: a container's
    // keys, then its values. The references' width follows from the count.
    flatten(top);
    const size_t ref_size = width_of(objects_.size() - 1);
    std::string out(kMagic);
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& o : objects_) {
      offsets.push_back(out.size());
      if (o.key) {
        put_text(out, *o.key);
      } else {
        put_value(out, *o.value, o.refs, ref_size);
      }
    }
    const uint64_t table = out.size();
    const size_t offset_size = width_of(table);
    for (uint64_t off : offsets) put_big_endian(out, off, offset_size);
    out.append(6, '\0');
    out.push_back(static_cast<char>(offset_size));
    out.push_back(static_cast<char>(ref_size));
    put_big_endian(out, objects_.size(), 8);
    put_big_endian(out, 0, 8);
    put_big_endian(out, table, 8);
    return out;
  }

 private:
  struct Object {
    const Plist* value = nullptr;
    const std::string* key = nullptr;
    std::vector<uint64_t> refs;
  };

  uint64_t flatten(const Plist& p) {
    const uint64_t id = objects_.size();
    objects_.push_back(Object{&p, nullptr, {}});
    std::vector<uint64_t> refs;
    if (const auto* a = p.as_array()) {
      refs.reserve(a->size());
      for (const auto& item : *a) refs.push_back(flatten(item));
    } else if (const auto* d = p.as_dict()) {
      refs.reserve(2 * d->items.size());
      for (const auto& [k, v] : d->items) {
        refs.push_back(objects_.size());
        objects_.push_back(Object{nullptr, &k, {}});
      }
      for (const auto& [k, v] : d->items) refs.push_back(flatten(v));
    }
    objects_[id].refs = std::move(refs);
    return id;
  }

  static void put_text(std::string& out, const std::string& s) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      put_head(out, 0x5, s.size());
      out += s;
      return;
    }
    uint64_t units = 0;
    std::string body = utf16_units(s, units);
    put_head(out, 0x6, units);
    out += body;
  }

  static void put_value(std::string& out, const Plist& p, const std::vector<uint64_t>& refs, size_t ref_size) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bool>) {
            out.push_back(x ? '\x09' : '\x08');
          } else if constexpr (std::is_same_v<T, PlistInt>) {
            const uint64_t bits = static_cast<uint64_t>(x.value);
            if (x.is_unsigned && x.value < 0) {
              // Above INT64_MAX: the 16-byte form with its high half zero.
              out.push_back('\x14');
              put_big_endian(out, 0, 8);
              put_big_endian(out, bits, 8);
            } else if (x.value < 0) {
              out.push_back('\x13');
              put_big_endian(out, bits, 8);
            } else {
              const size_t w = width_of(bits);
              out.push_back(static_cast<char>(0x10 | log2_of(w)));
              put_big_endian(out, bits, w);
            }
          } else if constexpr (std::is_same_v<T, double>) {
            uint64_t bits;
            std::memcpy(&bits, &x, 8);
            out.push_back('\x23');
            put_big_endian(out, bits, 8);
          } else if constexpr (std::is_same_v<T, std::string>) {
            put_text(out, x);
          } else if constexpr (std::is_same_v<T, PlistData>) {
            put_head(out, 0x4, x.bytes.size());
            out += x.bytes;
          } else if constexpr (std::is_same_v<T, PlistDate>) {
            uint64_t bits;
            std::memcpy(&bits, &x.seconds, 8);
            out.push_back('\x33');
            put_big_endian(out, bits, 8);
          } else if constexpr (std::is_same_v<T, PlistUid>) {
            const size_t w = width_of(x.value);
            out.push_back(static_cast<char>(0x80 | (w - 1)));
            put_big_endian(out, x.value, w);
          } else {
            const bool dict = std::is_same_v<T, PlistDict>;
            put_head(out, dict ? 0xD : 0xA, dict ? refs.size() / 2 : refs.size());
            for (uint64_t r : refs) put_big_endian(out, r, ref_size);
          }
        },
        p.v);
  }

  std::vector<Object> objects_;
};

}  // namespace

std::string write_binary_plist(const Plist& p) { return Writer().write(p); }

}  // namespace vz::detail
