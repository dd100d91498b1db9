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
#include "vz/keyed_hash.hpp"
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

uint64_t head_size(uint64_t count) { return count < 0x0F ? 1 : 2 + width_of(count); }

// UTF-8 as UTF-16 units; each byte that does not begin a valid sequence
// becomes U+FFFD.
template <class Put>
void each_utf16_unit(std::string_view s, Put put) {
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
}

// Values are numbered bottom-up, each container after what it holds, and a
// value equal to one numbered before (the same bytes, or a container of the
// same kind referring to the same objects) is that object again: a key and
// a text alike, a dictionary repeated a thousand times once. Each value of
// the tree is hashed once, under a key no list can aim at, so the time and
// the memory stay in proportion to the tree whatever it holds. The objects
// are then written top first, as other writers write them.
class Writer {
 public:
  explicit Writer(uint64_t max_bytes) : max_(max_bytes), slots_(64, 0) {}

  template <class Top>
  Result<std::string> write(const Top& top) {
    // The top is numbered last: it holds everything else.
    if (!value(top)) return plist_too_long(max_);
    return finish();
  }

 private:
  // A value written once: its bytes in body_, or a container's references
  // in refs_.
  struct Object {
    uint64_t at = 0;
    uint64_t size = 0;  // bytes, or references (a dictionary's keys, then its values)
    uint32_t hash = 0;
    uint8_t kind = 0;   // 0 for bytes, 0xA or 0xD for an array or a dictionary
  };
  using Number = std::optional<uint32_t>;  // nothing once the text would pass its bound

  Result<std::string> finish() {
    const uint64_t n = objects_.size();
    const size_t ref_size = width_of(n - 1);
    auto size_of = [&](const Object& o) {
      return o.kind == 0 ? o.size : head_size(o.kind == 0xD ? o.size / 2 : o.size) + o.size * ref_size;
    };
    uint64_t table = kMagic.size();
    for (const Object& o : objects_) table += size_of(o);
    const size_t offset_size = width_of(table);
    if (table + n * offset_size + kTrailer > max_) return plist_too_long(max_);
    std::string out;
    out.reserve(table + n * offset_size + kTrailer);
    out = kMagic;
    // Numbered bottom-up, written top first: object i is the (n - 1 - i)th.
    for (uint64_t i = n; i-- > 0;) {
      const Object& o = objects_[i];
      if (o.kind == 0) {
        out.append(body_, o.at, o.size);
        continue;
      }
      put_head(out, o.kind, o.kind == 0xD ? o.size / 2 : o.size);
      for (uint64_t r = 0; r < o.size; ++r) put_big_endian(out, n - 1 - refs_[o.at + r], ref_size);
    }
    uint64_t at = kMagic.size();
    for (uint64_t i = n; i-- > 0;) {
      put_big_endian(out, at, offset_size);
      at += size_of(objects_[i]);
    }
    out.append(6, '\0');
    out.push_back(static_cast<char>(offset_size));
    out.push_back(static_cast<char>(ref_size));
    put_big_endian(out, n, 8);
    put_big_endian(out, 0, 8);
    put_big_endian(out, table, 8);
    return out;
  }

  Number value(const PlistDict& d) {
    const size_t base = scratch_.size();
    for (const auto& [k, v] : d.items) {
      if (const Number key = text(k)) scratch_.push_back(*key);
      else return std::nullopt;
    }
    for (const auto& [k, v] : d.items) {
      if (const Number item = value(v)) scratch_.push_back(*item);
      else return std::nullopt;
    }
    return container(0xD, base);
  }

  Number value(const Plist& p) {
    return std::visit(
        [&](const auto& x) -> Number {
          using T = std::decay_t<decltype(x)>;
          const size_t at = body_.size();
          if constexpr (std::is_same_v<T, PlistArray>) {
            const size_t base = scratch_.size();
            for (const Plist& item : x) {
              if (const Number n = value(item)) scratch_.push_back(*n);
              else return std::nullopt;
            }
            return container(0xA, base);
          } else if constexpr (std::is_same_v<T, PlistDict>) {
            return value(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return text(x);
          } else if constexpr (std::is_same_v<T, PlistData>) {
            if (head_size(x.bytes.size()) + x.bytes.size() > max_) return std::nullopt;
            put_head(body_, 0x4, x.bytes.size());
            body_ += x.bytes;
          } else if constexpr (std::is_same_v<T, bool>) {
            body_.push_back(x ? '\x09' : '\x08');
          } else if constexpr (std::is_same_v<T, PlistInt>) {
            const uint64_t bits = static_cast<uint64_t>(x.value);
            if (x.is_unsigned && x.value < 0) {
              // Above INT64_MAX: the 16-byte form with its high half zero.
              body_.push_back('\x14');
              put_big_endian(body_, 0, 8);
              put_big_endian(body_, bits, 8);
            } else if (x.value < 0) {
              body_.push_back('\x13');
              put_big_endian(body_, bits, 8);
            } else {
              const size_t w = width_of(bits);
              body_.push_back(static_cast<char>(0x10 | log2_of(w)));
              put_big_endian(body_, bits, w);
            }
          } else if constexpr (std::is_same_v<T, double>) {
            uint64_t bits;
            std::memcpy(&bits, &x, 8);
            body_.push_back('\x23');
            put_big_endian(body_, bits, 8);
          } else if constexpr (std::is_same_v<T, PlistDate>) {
            uint64_t bits;
            std::memcpy(&bits, &x.seconds, 8);
            body_.push_back('\x33');
            put_big_endian(body_, bits, 8);
          } else {
            static_assert(std::is_same_v<T, PlistUid>);
            const size_t w = width_of(x.value);
            body_.push_back(static_cast<char>(0x80 | (w - 1)));
            put_big_endian(body_, x.value, w);
          }
          return bytes(at);
        },
        p.v);
  }

  // A key or a text: ASCII a byte a character, anything else in UTF-16.
  Number text(std::string_view s) {
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    uint64_t units = s.size();
    if (!ascii) {
      units = 0;
      each_utf16_unit(s, [&](uint32_t) { ++units; });
    }
    if (head_size(units) + (ascii ? units : 2 * units) > max_) return std::nullopt;
    const size_t at = body_.size();
    put_head(body_, ascii ? 0x5 : 0x6, units);
    if (ascii) {
      body_ += s;
    } else {
      each_utf16_unit(s, [&](uint32_t u) {
        body_.push_back(static_cast<char>(u >> 8));
        body_.push_back(static_cast<char>(u & 0xFF));
      });
    }
    return bytes(at);
  }

  // The object of the bytes from `at` to the end of body_: one with the same
  // bytes, whose copy is dropped, or a new one.
  Number bytes(size_t at) {
    const std::string_view b(body_.data() + at, body_.size() - at);
    const uint32_t hash = static_cast<uint32_t>(keyed_hash(b));
    uint32_t& slot = slot_for(hash, [&](const Object& o) {
      return o.kind == 0 && o.size == b.size() && std::memcmp(body_.data() + o.at, b.data(), b.size()) == 0;
    });
    if (slot != 0) {
      body_.resize(at);
      return slot - 1;
    }
    return add(slot, Object{at, b.size(), hash, 0}, b.size());
  }

  // The container of `kind` whose references are scratch_'s from `base`:
  // one with the same references, or a new one.
  Number container(uint8_t kind, size_t base) {
    const uint64_t n = scratch_.size() - base;
    const uint32_t* refs = scratch_.data() + base;
    const uint32_t hash = static_cast<uint32_t>(
        keyed_hash(std::string_view(reinterpret_cast<const char*>(refs), n * sizeof *refs)) ^ kind);
    uint32_t& slot = slot_for(hash, [&](const Object& o) {
      return o.kind == kind && o.size == n && std::equal(refs, refs + n, refs_.data() + o.at);
    });
    Number out;
    if (slot != 0) {
      out = slot - 1;
    } else {
      out = add(slot, Object{refs_.size(), n, hash, kind}, head_size(kind == 0xD ? n / 2 : n) + n);
      refs_.insert(refs_.end(), refs, refs + n);
    }
    scratch_.resize(base);
    return out;
  }

  // The slot of the object equal to the one described (`same`), or the free
  // one where it goes; the table is made larger first, so the slot stays.
  template <class Same>
  uint32_t& slot_for(uint32_t hash, Same same) {
    if ((objects_.size() + 1) * 2 > slots_.size()) {
      std::vector<uint32_t> old(slots_.size() * 2, 0);
      old.swap(slots_);
      for (uint32_t s : old)
        if (s != 0) *free_slot(objects_[s - 1].hash) = s;
    }
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      uint32_t& s = slots_[i];
      if (s == 0 || (objects_[s - 1].hash == hash && same(objects_[s - 1]))) return s;
    }
  }
  uint32_t* free_slot(uint32_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    return &slots_[i];
  }

  // A new object of `least` bytes at least, with its offset of one byte at
  // least: nothing once the text would pass its bound.
  Number add(uint32_t& slot, Object o, uint64_t least) {
    least_ += least + 1;
    if (least_ > max_ || objects_.size() >= UINT32_MAX) return std::nullopt;
    objects_.push_back(o);
    slot = static_cast<uint32_t>(objects_.size());
    return slot - 1;
  }

  uint64_t max_;
  uint64_t least_ = kMagic.size() + kTrailer;  // the text's size so far, every width at its least
  std::vector<Object> objects_;
  std::vector<uint32_t> slots_;    // object number + 1 by hash, 0 when free; at most half in use
  std::string body_;               // the bytes of every value that is no container
  std::vector<uint32_t> refs_;     // the containers' references
  std::vector<uint32_t> scratch_;  // the references of the containers being numbered
};

}  // namespace

Result<std::string> write_binary_plist(const Plist& p, uint64_t max_bytes) { return Writer(max_bytes).write(p); }
Result<std::string> write_binary_plist(const PlistDict& top, uint64_t max_bytes) {
  return Writer(max_bytes).write(top);
}

}  // namespace vz::detail
