/*
 * Turns the bytes of a DNS message into Message and Record values and back, and handles the text
 * form of names. parse_message moves one Reader through the header, the questions and three record
 * lists, and gives up the whole message at the first part that does not fit. write_message sends
 * the same order through one Writer, which points repeated name endings at earlier copies. Inside
 * the program a name is escaped text ending in a dot: join_labels builds it, split_name takes it
 * apart, and name_key gives the lower-case form by which names are compared.
 */
#include "platform/mdns_wire.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace vz::platform::mdns {

namespace {

namespace ip = boost::asio::ip;

// ASCII letters only, so the bytes of UTF-8 text pass unchanged. lower8 has to agree with this, or
// keys would depend on a name's length.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Eight letters to lower case at once.
uint64_t lower8(uint64_t w) {
  // With the top bits cleared, no byte's sum can carry into its neighbour: the largest is 0x7F +
  // 0x3F = 0xBE.
  uint64_t low = w & 0x7F7F7F7F7F7F7F7FULL;
  // A byte's top bit: at least 'A', and beyond 'Z'.
  uint64_t from_a = low + 0x3F3F3F3F3F3F3F3FULL;
  // 'A' is 0x41 and 0x41 + 0x3F = 0x80 sets the top bit; 'Z' is 0x5A and 0x5A + 0x25 = 0x7F just
  // does not, while the next character does.
  uint64_t past_z = low + 0x2525252525252525ULL;
  // The ~w term leaves out bytes of 0x80 and up: without it 0xC1, which became 0x41 in low, would
  // pass for 'A'.
  uint64_t upper = from_a & ~past_z & ~w & 0x8080808080808080ULL;
  // 0x80 shifted by two is 0x20, the bit in which 'A' (0x41) and 'a' (0x61) differ.
  return w | upper >> 2;
}

// A cursor over bytes it does not own. Each read checks the end first and returns false when too
// little is left; the position may have moved by then, so callers stop at the first failure.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool u8(uint8_t& v) {
    if (pos_ + 1 > b_.size()) return false;
    v = static_cast<uint8_t>(b_[pos_++]);
    return true;
  }
  bool u16(uint16_t& v) {
    if (pos_ + 2 > b_.size()) return false;
    v = static_cast<uint16_t>((static_cast<uint8_t>(b_[pos_]) << 8) | static_cast<uint8_t>(b_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t hi, lo;
    if (!u16(hi) || !u16(lo)) return false;
    v = (static_cast<uint32_t>(hi) << 16) | lo;
    return true;
  }
  // The result is a view into the message, valid only as long as its bytes are.
  bool bytes(size_t n, std::string_view& out) {
    if (pos_ + n > b_.size()) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // A possibly compressed name starting at the current position.
  bool name(std::string& out) {
    std::vector<std::string> labels;
    size_t at = pos_;
    bool jumped = false;
    size_t total = 0;
    // Only pointers count as hops; total bounds the labels. Both matter, since a label at 12
    // followed at 14 by a pointer to 12 goes back each time yet repeats, adding 2 to total per
    // round until it passes 255.
    for (int hops = 0; hops < 128;) {
      if (at >= b_.size()) return false;
      auto len = static_cast<uint8_t>(b_[at]);
      if (len == 0) {
        // Reading goes on after the name as it stands here: past its zero byte, or past its first
        // pointer if it had one.
        if (!jumped) pos_ = at + 1;
        out = join_labels(labels);
        return true;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= b_.size()) return false;
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // byte after the header.
        size_t target = (static_cast<size_t>(len & 0x3F) << 8) | static_cast<uint8_t>(b_[at + 1]);
        // Pointers only go back, so every name ends.
        if (target >= at) return false;
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        ++hops;
        continue;
      }
      // Top bits 01 and 10 mean neither a length nor a pointer, so a length that gets past here is
      // at most 63.
      if ((len & 0xC0) != 0) return false;
      if (at + 1 + len > b_.size()) return false;
      labels.emplace_back(b_.substr(at + 1, len));
      total += len + 1;
      if (total > 255) return false;
      at += 1 + len;
    }
    return false;
  }
  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Builds a message from its first byte. Offsets are taken from the start of out_, so one Writer
// serves one message and nothing may be put in front of its output.
class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(std::string_view b) { out_.append(b); }
  // Writes a name, pointing at an earlier copy of any of its suffixes.
  void name(std::string_view text, bool compress = true) {
    auto labels = split_name(text);
    // Tries the whole name, then ever shorter endings. With "a.local." written at 12, "b.local."
    // becomes the label b and a pointer to 14, where "local." began.
    for (size_t i = 0; i < labels.size(); ++i) {
      std::vector<std::string> rest(labels.begin() + static_cast<long>(i), labels.end());
      std::string key = name_key(join_labels(rest));
      if (compress) {
        auto it = offsets_.find(key);
        if (it != offsets_.end()) {
          u16(static_cast<uint16_t>(0xC000 | it->second));
          return;
        }
        // A pointer has 14 bits for its offset, so names further on are written but not remembered
        // as targets.
        if (out_.size() < 0x3FFF) offsets_.emplace(key, out_.size());
      }
      std::string_view label = labels[i];
      // A longer length would set the top two bits of its byte, which mark a pointer.
      if (label.size() > 63) label = label.substr(0, 63);
      u8(static_cast<uint8_t>(label.size()));
      bytes(label);
    }
    u8(0);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
  std::map<std::string, size_t> offsets_;
};

// An A record must hold an IPv4 address and an AAAA record an IPv6 one, as Boost's conversions
// throw otherwise.
void write_data(Writer& w, const Record& r, bool compress) {
  switch (r.type) {
    case A: {
      auto b = r.address.to_v4().to_bytes();
      w.bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case AAAA: {
      auto b = r.address.to_v6().to_bytes();
      w.bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case PTR:
      w.name(r.target, compress);
      break;
    case SRV:
      w.u16(r.priority);
      w.u16(r.weight);
      w.u16(r.port);
      // Targets of SRV records are not compressed (RFC 2782); readers
      // accept it either way.
      w.name(r.target, false);
      break;
    case TXT:
      // TXT data holds at least one string, so an empty list goes out as a single zero byte;
      // read_record drops empty strings and gets the empty list back.
      if (r.txt.empty()) w.u8(0);
      for (const auto& s : r.txt) {
        std::string_view v = s.size() > 255 ? std::string_view(s).substr(0, 255) : std::string_view(s);
        w.u8(static_cast<uint8_t>(v.size()));
        w.bytes(v);
      }
      break;
    default:
      w.bytes(r.raw);
  }
}

void write_record(Writer& w, const Record& r) {
  w.name(r.name);
  w.u16(r.type);
  // Class 1 is Internet; multicast DNS uses the top bit of the class for cache flush, giving
  // 0x8001.
  w.u16(static_cast<uint16_t>((r.cache_flush ? 0x8000 : 0) | 1));
  w.u32(r.ttl);
  // The data's length is known only once it is written, as a compressed name may shrink, so two
  // bytes are held here and filled in below.
  size_t at = w.out().size();
  w.u16(0);
  write_data(w, r, true);
  size_t len = w.out().size() - at - 2;
  w.out()[at] = static_cast<char>(len >> 8);
  w.out()[at + 1] = static_cast<char>(len);
}

// Expects a fresh record, since TXT strings are appended. `all` is the whole message, because
// pointers inside the data count from its start.
bool read_record(Reader& r, std::string_view all, Record& out) {
  uint16_t cls, rdlen;
  if (!r.name(out.name) || !r.u16(out.type) || !r.u16(cls) || !r.u32(out.ttl) || !r.u16(rdlen)) return false;
  out.cache_flush = (cls & 0x8000) != 0;
  size_t start = r.pos();
  std::string_view data;
  // Steps over the data before it is read, so the next record starts in the right place whatever
  // the type.
  if (!r.bytes(rdlen, data)) return false;
  size_t end = r.pos();
  switch (out.type) {
    case A:
      if (rdlen != 4) return false;
      out.address = ip::address_v4(ip::address_v4::bytes_type{static_cast<unsigned char>(data[0]), static_cast<unsigned char>(data[1]),
                                                               static_cast<unsigned char>(data[2]), static_cast<unsigned char>(data[3])});
      break;
    case AAAA: {
      if (rdlen != 16) return false;
      ip::address_v6::bytes_type b;
      for (size_t i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(data[i]);
      out.address = ip::address_v6(b);
      break;
    }
    case PTR: {
      Reader inner(all);
      inner.seek(start);
      // The name may point back to bytes outside this record, but the part standing here must end
      // within the record's data.
      if (!inner.name(out.target) || inner.pos() > end) return false;
      break;
    }
    case SRV: {
      Reader inner(all);
      inner.seek(start);
      if (!inner.u16(out.priority) || !inner.u16(out.weight) || !inner.u16(out.port) || !inner.name(out.target) ||
          inner.pos() > end)
        return false;
      break;
    }
    case TXT: {
      size_t i = 0;
      while (i < data.size()) {
        size_t n = static_cast<uint8_t>(data[i]);
        if (i + 1 + n > data.size()) return false;
        if (n > 0) out.txt.emplace_back(data.substr(i + 1, n));
        i += 1 + n;
      }
      break;
    }
    default:
      // Copied, as the view would not outlive the message's bytes.
      out.raw = std::string(data);
  }
  return true;
}

}  // namespace

// Undoes join_labels: "My\.Phone.local." gives "My.Phone" and "local". Empty labels are dropped,
// so "." gives none, and a lone backslash at the end is kept as a character.
std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> labels;
  std::string cur;
  bool any = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      cur += name[++i];
      any = true;
    } else if (c == '.') {
      if (any || !cur.empty()) labels.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any || !cur.empty()) labels.push_back(cur);
  return labels;
}

std::string escape_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) out += escape_label(l) + ".";
  return out.empty() ? "." : out;
}

// One way only: a dot inside a label now looks like one between labels, so the result must not go
// to split_name.
std::string unescape_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) ++i;
    out += name[i];
  }
  return out;
}

std::string name_key(std::string_view name) {
  std::string out;
  name_key_into(out, name);
  return out;
}

// Adds the closing dot if it is absent, so "Phone.local" and "phone.local." share a key. Escapes
// stay as written. The caller's string is reused to spare an allocation per name.
void name_key_into(std::string& out, std::string_view name) {
  const size_t n = name.size();
  out.resize(n);
  if (n >= 8) {
    // Eight at a time, the last eight overlapping those before.
    for (size_t i = 0;; i += 8) {
      // For 11 bytes the steps start at 0 and 3. Bytes 3 to 7 are done twice, which does no harm
      // as each step reads from the source.
      size_t at = std::min(i, n - 8);
      uint64_t w;
      std::memcpy(&w, name.data() + at, 8);
      w = lower8(w);
      std::memcpy(out.data() + at, &w, 8);
      if (at == n - 8) break;
    }
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = lower(name[i]);
  }
  if (out.empty() || out.back() != '.') out += '.';
}

bool same_name(std::string_view a, std::string_view b) { return name_key(a) == name_key(b); }

// Uncompressed, so the bytes depend on the record alone and can be compared or hashed.
std::string Record::data_bytes() const {
  Writer w;
  write_data(w, *this, false);
  return w.out();
}

// TTL and the cache-flush bit do not count. Names in PTR and SRV data are compared without regard
// to case, which a comparison of bytes would miss.
bool Record::same_data(const Record& other) const {
  if (type != other.type || !same_name(name, other.name)) return false;
  if (type == PTR) return same_name(target, other.target);
  if (type == SRV)
    return priority == other.priority && weight == other.weight && port == other.port && same_name(target, other.target);
  return data_bytes() == other.data_bytes();
}

std::optional<Message> parse_message(std::string_view bytes) {
  Reader r(bytes);
  Message m;
  uint16_t flags, qd, an, ns, ar;
  if (!r.u16(m.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
  m.response = (flags & 0x8000) != 0;
  m.truncated = (flags & 0x0200) != 0;
  // Only standard queries and answers (opcode 0, RCODE 0) take part.
  if (((flags >> 11) & 0xF) != 0 || (flags & 0xF) != 0) return std::nullopt;
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    uint16_t cls;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return std::nullopt;
    q.unicast_response = (cls & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  // The pairs hold pointers to the lists, so the records land in m. The counts are only claims:
  // one larger than the data fails at the first record that cannot be read.
  for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (uint16_t i = 0; i < count; ++i) {
      Record rec;
      if (!read_record(r, bytes, rec)) return std::nullopt;
      list->push_back(std::move(rec));
    }
  }
  return m;
}

std::string write_message(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(static_cast<uint16_t>((m.response ? 0x8400 : 0) | (m.truncated ? 0x0200 : 0)));  // a response is authoritative
  // The header has 16 bits for each count, so a list must not exceed 65535 entries.
  w.u16(static_cast<uint16_t>(m.questions.size()));
  w.u16(static_cast<uint16_t>(m.answers.size()));
  w.u16(static_cast<uint16_t>(m.authorities.size()));
  w.u16(static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<uint16_t>((q.unicast_response ? 0x8000 : 0) | 1));
  }
  // Same order as the counts above, which are all a reader has to tell the three lists apart.
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *list) write_record(w, r);
  return w.out();
}

// Splits at the first '=': "a=b=c" gives the value "b=c", "a=" an empty value and "a" no value.
// Repeated keys are all kept, in order.
std::vector<TxtProperty> txt_properties(const std::vector<std::string>& strings) {
  std::vector<TxtProperty> out;
  for (const auto& s : strings) {
    if (s.empty()) continue;
    auto eq = s.find('=');
    if (eq == 0) continue;  // no key
    if (eq == std::string::npos) out.push_back({s, std::nullopt});
    else out.push_back({s.substr(0, eq), s.substr(eq + 1)});
  }
  return out;
}

// Keeps a missing value apart from an empty one: "a" and "a=" come back as they were.
std::vector<std::string> txt_strings(const std::vector<TxtProperty>& properties) {
  std::vector<std::string> out;
  for (const auto& p : properties) out.push_back(p.value ? p.key + "=" + *p.value : p.key);
  return out;
}

}  // namespace vz::platform::mdns
