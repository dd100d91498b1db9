// Our own reader and writer of the XML property-list form. The reader reads
// the text once, without recursion, and builds the values as it goes, so the
// nesting limit is checked by the code that builds the tree: nothing deeper
// is ever built. The values of the elements open wait on two stacks (one
// for dictionaries' entries), and an array or a dictionary takes a block of
// its size as it closes; every block is counted before it is taken, against
// the read's limit. Values read as the lists phones and packages hold them:
// a byte-order mark, entities and character references, comments, CDATA
// sections, processing instructions, a document type without an internal
// subset, base64 data with spaces. The writer writes the text libplist's
// writer wrote, dates of every year the reader reads included, but only
// text XML holds: a carriage return as a reference, and text it cannot
// hold is an error that names the key.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "plist_limits.hpp"
#include "vz/base64.hpp"
#include "vz/utf8.hpp"

namespace vz::detail {
namespace {

using std::chrono::sys_days;
static_assert(sys_days(std::chrono::year(0) / 1 / 1).time_since_epoch().count() * int64_t{86400} ==
              kFirstDate + kMacEpoch);
static_assert(sys_days(std::chrono::year(10000) / 1 / 1).time_since_epoch().count() * int64_t{86400} ==
              kLastDate + 1 + kMacEpoch);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An integer as written: an optional sign with white space around it, then
// decimal, "0x" hexadecimal or "0" octal digits up to the first other
// character; no digits at all are zero. Positive values above INT64_MAX are
// unsigned; a value outside 64 bits (above 2^64-1 or below -2^63) is no
// integer.
std::optional<PlistInt> read_integer(const std::string& text) {
  const char* s = text.c_str();
  while (is_space(*s)) ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  while (is_space(*s)) ++s;
  if (!is_digit(*s)) return PlistInt{0, false};
  errno = 0;
  const uint64_t u = std::strtoull(s, nullptr, 0);
  if (errno == ERANGE) return std::nullopt;
  if (negative) {
    if (u > uint64_t{1} << 63) return std::nullopt;
    return PlistInt{static_cast<int64_t>(uint64_t{0} - u), false};
  }
  return PlistInt{static_cast<int64_t>(u), u > static_cast<uint64_t>(INT64_MAX)};
}

// A real as written, whatever the process's locale: leading spaces, an
// optional sign, then decimal, "0x" hexadecimal, "inf" or "nan" up to the
// first other character; no number at all is zero, one too big infinite.
double read_real(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// "2001-01-01T00:00:00Z" after any spaces, read to the whole second (a
// fraction or an offset after it is not read) as seconds from 2001. Text
// that is no such date, a day its month does not have, an hour past 23, a
// minute past 59 or a second past 60 (a leap second reads as the next one)
// is no date; so is anything past the year 9999.
std::optional<double> read_date(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  auto field = [&](size_t digits, int& out) {
    out = 0;
    for (size_t k = 0; k < digits; ++k, ++i) {
      if (i >= text.size() || !is_digit(text[i])) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  auto sep = [&](char c) { return i < text.size() && text[i++] == c; };
  int y, mo, d, h, mi, s;
  if (!(field(4, y) && sep('-') && field(2, mo) && sep('-') && field(2, d) && sep('T') && field(2, h) &&
        sep(':') && field(2, mi) && sep(':') && field(2, s)) ||
      h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d)));
  if (!ymd.ok()) return std::nullopt;
  const int64_t since =
      int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s - kMacEpoch;
  if (since < kFirstDate || since > kLastDate) return std::nullopt;
  return static_cast<double>(since);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 in groups of four, skipping every character that is neither of
// the alphabet nor padding (line breaks and indentation among them); an
// unfinished last group is dropped.
std::string read_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  char group[4];
  int n = 0;
  for (char c : text) {
    if (c != '=' && base64_value(c) < 0) continue;
    group[n++] = c;
    if (n < 4) continue;
    n = 0;
    if (group[0] == '=' || group[1] == '=') continue;
    const int a = base64_value(group[0]), b = base64_value(group[1]);
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    if (group[2] == '=') continue;
    const int c2 = base64_value(group[2]);
    out.push_back(static_cast<char>(((b & 0xF) << 4) | (c2 >> 2)));
    if (group[3] == '=') continue;
    out.push_back(static_cast<char>(((c2 & 0x3) << 6) | base64_value(group[3])));
  }
  return out;
}

enum class Name : uint8_t { Plist, Dict, Array, Key, String, Data, Date, Integer, Real, True, False, Other };

// The elements by their tags, in the order of Name.
constexpr std::string_view kTags[] = {"plist", "dict",    "array", "key",  "string", "data",
                                      "date",  "integer", "real",  "true", "false"};

Name name_of(std::string_view n) {
  for (size_t i = 0; i < std::size(kTags); ++i)
    if (kTags[i] == n) return static_cast<Name>(i);
  return Name::Other;
}

// An open array, dictionary or the <plist> element around the value: where
// its values (a dictionary's entries) begin on the reader's stack of them.
struct Frame {
  Name name;
  bool key_waiting;  // a dictionary's last entry has its key, not yet its value
  uint32_t from;
};

enum class Failure { Unreadable, TooDeep, OverLimit };

// What a vector of capacity `n` takes from the heap, and a string.
template <class T>
uint64_t block_of(const std::vector<T>&, uint64_t n) {
  return heap_block(n * sizeof(T));
}
uint64_t block_of(const std::string&, uint64_t n) { return text_block(n); }

class Reader {
 public:
  Reader(std::string_view x, PlistReadLimit limit)
      : x_(x), memory_(limit, std::numeric_limits<uint64_t>::max(), 0) {}

  Result<Plist> read(PlistReadCost* cost) {
    const bool read = document();
    if (cost) *cost = memory_.most();
    if (read) return std::move(*result_);
    if (failure_ == Failure::TooDeep) return Error(PlistError::Parse, "property list nested too deep");
    if (failure_ == Failure::OverLimit) return memory_.over_limit();
    return Error(PlistError::Parse, "not a property list");
  }

 private:
  // The first failure's reason is kept.
  bool fail(Failure f = Failure::Unreadable) {
    if (failure_ == Failure::Unreadable) failure_ = f;
    return false;
  }

  // Memory about to be taken, within the read's limit.
  bool take(uint64_t bytes) { return memory_.take(bytes) == ReadMemory::Over::No || fail(Failure::OverLimit); }

  // Room in `v` for `more` beyond its size, its block counted before it is
  // taken; the capacity at least doubles, so that growing is linear.
  template <class V>
  bool room(V& v, size_t more) {
    const size_t need = v.size() + more;
    if (need <= v.capacity()) return true;
    const size_t capacity = std::max(need, 2 * v.capacity());
    if (!take(block_of(v, capacity))) return false;
    memory_.give_back(block_of(v, v.capacity()));
    v.reserve(capacity);
    return true;
  }
  bool append(std::string& out, std::string_view piece) {
    if (!room(out, piece.size())) return false;
    out.append(piece);
    return true;
  }
  bool at(std::string_view s) const { return x_.substr(i_).starts_with(s); }
  void skip_spaces() {
    while (i_ < x_.size() && is_space(x_[i_])) ++i_;
  }
  // Moves past the first `end` from here.
  bool skip_past(std::string_view end) {
    const size_t at = x_.find(end, i_);
    if (at == std::string_view::npos) return false;
    i_ = at + end.size();
    return true;
  }

  // The prolog, the one element and nothing after it is read: the value is
  // complete once that element closes.
  bool document() {
    bool seen_doctype = false;
    while (!result_) {
      skip_spaces();
      if (i_ >= x_.size() || x_[i_] != '<') return fail();
      if (at("<!--")) {
        i_ += 4;
        if (!skip_past("-->")) return fail();
      } else if (at("<?")) {
        i_ += 2;
        if (!skip_past("?>")) return fail();
      } else if (at("<!DOCTYPE")) {
        if (seen_doctype || !stack_.empty() || !doctype()) return fail();
        seen_doctype = true;
      } else if (at("<!")) {
        return fail();
      } else if (at("</")) {
        if (!closing()) return false;
      } else if (!element()) {
        return false;
      }
    }
    return true;
  }

  // A document type named by its public and system names only; an internal
  // subset (declarations of its own) is not read.
  bool doctype() {
    i_ += 9;
    while (i_ < x_.size()) {
      const char c = x_[i_];
      if (c == '>') {
        ++i_;
        return true;
      }
      if (c == '[' || c == '<') return false;
      if (c == '"' || c == '\'') {
        const size_t end = x_.find(c, i_ + 1);
        if (end == std::string_view::npos) return false;
        i_ = end + 1;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // The name of a tag from here: up to a space, "/" or ">".
  std::string_view tag_name() {
    const size_t from = i_;
    while (i_ < x_.size() && !is_space(x_[i_]) && x_[i_] != '/' && x_[i_] != '>' && x_[i_] != '<') ++i_;
    return x_.substr(from, i_ - from);
  }

  // The rest of an opening tag after its name: attributes (name="value" or
  // name='value'), then ">" or "/>". Sets `empty` for the latter.
  bool tag_rest(bool& empty) {
    for (;;) {
      const size_t before = i_;
      skip_spaces();
      if (i_ >= x_.size()) return false;
      if (x_[i_] == '>') {
        ++i_;
        empty = false;
        return true;
      }
      if (at("/>")) {
        i_ += 2;
        empty = true;
        return true;
      }
      if (i_ == before) return false;  // an attribute follows a space
      const char first = x_[i_];
      if (first == '"' || first == '\'' || first == '=' || first == '/') return false;
      while (i_ < x_.size() && !is_space(x_[i_]) && x_[i_] != '=' && x_[i_] != '>' && x_[i_] != '/' &&
             x_[i_] != '<' && x_[i_] != '"' && x_[i_] != '\'')
        ++i_;
      skip_spaces();
      if (i_ >= x_.size() || x_[i_] != '=') return false;
      ++i_;
      skip_spaces();
      if (i_ >= x_.size() || (x_[i_] != '"' && x_[i_] != '\'')) return false;
      const size_t end = x_.find(x_[i_], i_ + 1);
      if (end == std::string_view::npos || x_.substr(i_ + 1, end - i_ - 1).find('<') != std::string_view::npos)
        return false;
      i_ = end + 1;
    }
  }

  // "</name>" of the element open, spaces allowed before the ">".
  bool closing_tag(std::string_view name) {
    i_ += 2;
    if (tag_name() != name) return false;
    skip_spaces();
    if (i_ >= x_.size() || x_[i_] != '>') return false;
    ++i_;
    return true;
  }

  // Closes the element open: its values leave the stack for a block of
  // their own, of their number, or with the stack's block when they are all
  // of it.
  bool closing() {
    if (stack_.empty() || !closing_tag(kTags[static_cast<size_t>(stack_.back().name)])) return fail();
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (frame.name == Name::Plist) {
      if (values_.size() == frame.from) return fail();
      result_ = std::move(values_[frame.from]);
      values_.resize(frame.from);
      return true;
    }
    --depth_;
    if (frame.name == Name::Array) {
      std::optional<PlistArray> array = take_from(values_, frame.from);
      return array && place(Plist(std::move(*array)), false);
    }
    // A key without its value is dropped; a key set twice keeps its first
    // place and its last value.
    if (frame.key_waiting) entries_.pop_back();
    const uint64_t scratch = merge_scratch(entries_.size() - frame.from);
    if (!take(scratch)) return false;
    auto items = take_from(entries_, frame.from);
    if (!items) return false;
    PlistDict dict;
    dict.items = std::move(*items);
    merge_repeated_keys(dict.items);
    memory_.give_back(scratch);
    return place(Plist(std::move(dict)), false);
  }

  // The items of `stack` from `from` on, moved out of it: with its block
  // when they are all of it and fill half of it at least.
  template <class T>
  std::optional<std::vector<T>> take_from(std::vector<T>& stack, size_t from) {
    if (from == 0 && 2 * stack.size() >= stack.capacity()) return std::exchange(stack, {});
    if (!take(block_of(stack, stack.size() - from))) return std::nullopt;
    std::vector<T> items(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(from)),
                         std::make_move_iterator(stack.end()));
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(from), stack.end());
    return items;
  }

  bool open(Name name) {
    if (!room(stack_, 1)) return false;
    const size_t from = name == Name::Dict ? entries_.size() : values_.size();
    stack_.push_back(Frame{name, false, static_cast<uint32_t>(from)});
    return true;
  }

  bool element() {
    ++i_;
    const std::string_view tag = tag_name();
    const Name name = name_of(tag);
    bool empty = false;
    if (name == Name::Other || !tag_rest(empty)) return fail();
    switch (name) {
      case Name::Plist:
        // Only around the whole value.
        if (!stack_.empty() || empty) return fail();
        return open(name);
      case Name::Dict:
      case Name::Array:
        if (empty) return place(name == Name::Dict ? Plist(PlistDict{}) : Plist(PlistArray{}), false);
        if (++depth_ > kMaxPlistDepth) return fail(Failure::TooDeep);
        return open(name);
      default:
        break;
    }
    std::string text;
    if (!empty && !text_of(tag, text)) return fail();
    if (name == Name::Key || name == Name::String) {
      // Bytes that are not UTF-8 are read as U+FFFD, as the binary writer
      // writes them: two keys that differ only there are one key.
      if (!is_valid_utf8(text)) {
        std::string_view bytes = text;
        if (!take(reserved_text_block(lossy_utf8_size(bytes)))) return false;
        memory_.give_back(text_block(text.capacity()));
        text = lossy_utf8(bytes);
      }
      return place(Plist(std::move(text)), name == Name::Key);
    }
    // Other values are read from the text, which is then given back.
    const bool placed = scalar(name, empty, text);
    memory_.give_back(text_block(text.capacity()));
    return placed;
  }

  bool scalar(Name name, bool empty, const std::string& text) {
    switch (name) {
      case Name::Data:
        if (!take(reserved_text_block(text.size() / 4 * 3))) return false;
        return place(Plist::data(read_base64(text)), false);
      case Name::Date: {
        auto date = empty ? std::optional<double>(0) : read_date(text);
        if (!date) return fail();
        return place(Plist(PlistDate::from_seconds(*date)), false);
      }
      case Name::Integer: {
        auto integer = read_integer(text);
        if (!integer) return fail();
        return place(Plist(*integer), false);
      }
      case Name::Real:
        return place(Plist(read_real(text)), false);
      case Name::True:
      case Name::False:
        return place(Plist(name == Name::True), false);
      default:
        return fail();
    }
  }

  // The text of an element up to its closing tag: entities and character
  // references replaced, comments dropped, CDATA sections taken as they are.
  bool text_of(std::string_view tag, std::string& out) {
    for (;;) {
      const size_t stop = x_.find_first_of("<&", i_);
      if (stop == std::string_view::npos || !append(out, x_.substr(i_, stop - i_))) return false;
      i_ = stop;
      if (x_[i_] == '&') {
        if (!reference(out)) return false;
      } else if (at("</")) {
        return closing_tag(tag);
      } else if (at("<!--")) {
        i_ += 4;
        if (!skip_past("-->")) return false;
      } else if (at("<![CDATA[")) {
        i_ += 9;
        const size_t end = x_.find("]]>", i_);
        if (end == std::string_view::npos || !append(out, x_.substr(i_, end - i_))) return false;
        i_ = end + 3;
      } else {
        return false;
      }
    }
  }

  // "&lt;", "&gt;", "&amp;", "&apos;", "&quot;", "&#...;" and "&#x...;" for
  // a character XML may hold.
  bool reference(std::string& out) {
    const size_t end = x_.find(';', i_);
    if (end == std::string_view::npos || end - i_ > 12) return false;
    const std::string_view body = x_.substr(i_ + 1, end - i_ - 1);
    i_ = end + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& [n, c] : kNamed)
      if (body == n) return append(out, std::string_view(&c, 1));
    if (body.size() < 2 || body[0] != '#') return false;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    uint32_t cp = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return false;
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    std::string character;
    append_utf8(character, cp);
    return append(out, character);
  }

  // Puts a value where it belongs: the whole value, the <plist> element's
  // (its first; later ones are read and dropped), an array's next item, or
  // a dictionary's key or the value of its key.
  bool place(Plist value, bool is_key) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.name == Name::Plist && values_.size() > top.from) return true;
    if (top.name == Name::Dict) {
      if (is_key == top.key_waiting) return fail();
      top.key_waiting = is_key;
      if (!is_key) {
        entries_.back().second = std::move(value);
        return true;
      }
      if (!room(entries_, 1)) return false;
      entries_.emplace_back(std::move(*value.as_string()), Plist());
      return true;
    }
    if (!room(values_, 1)) return false;
    values_.push_back(std::move(value));
    return true;
  }

  std::string_view x_;
  size_t i_ = 0;
  // The elements open, and the values and dictionary entries read in them,
  // in order.
  std::vector<Frame> stack_;
  std::vector<Plist> values_;
  std::vector<std::pair<std::string, Plist>> entries_;
  int depth_ = 0;  // arrays and dictionaries open
  std::optional<Plist> result_;
  Failure failure_ = Failure::Unreadable;
  ReadMemory memory_;
};

}  // namespace

Result<Plist> parse_xml_plist(std::string_view xml, PlistReadLimit limit, PlistReadCost* cost) {
  // XML holds no NUL byte; a reader may take one as the end of the text.
  if (xml.find('\0') != std::string_view::npos) return Error(PlistError::Parse, "not a property list");
  // UTF-8 text may begin with a byte-order mark, wherever the list came from.
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  return Reader(xml, limit).read(cost);
}

// ---- the writer --------------------------------------------------------------

namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kTail = "</plist>\n";

// The character XML cannot hold that `s` begins with (a control character
// other than tab, line feed and carriage return, U+0000 among them; U+FFFE or
// U+FFFF), if it begins with one.
std::optional<uint32_t> unheld(std::string_view s) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r' ? std::nullopt : std::optional<uint32_t>(c);
  if (c == 0xEF && s.size() >= 3 && s[1] == '\xBF' && (s[2] == '\xBE' || s[2] == '\xBF'))
    return s[2] == '\xBE' ? 0xFFFE : 0xFFFF;
  return std::nullopt;
}

class XmlWriter {
 public:
  explicit XmlWriter(uint64_t max_bytes)
      : max_(max_bytes), body_max_(max_bytes - std::min<uint64_t>(max_bytes, kTail.size())) {}

  template <class Top>
  Result<std::string> write(const Top& top) {
    out_ = kHead;
    if (!line(top, 0)) {
      if (too_long_) return plist_too_long(max_);
      const std::string where = path_.empty() ? "property list text" : "property list text under \"" + path_ + "\"";
      return Error(PlistError::Type, fmt::format("{} holds U+{:04X}, which XML cannot hold", where, bad_));
    }
    out_ += kTail;
    return std::move(out_);
  }

 private:
  // Whether the text, with the tail still to come, is within its bound;
  // checked as it grows, so that the writer stops a line at most past it.
  bool room() {
    if (out_.size() <= body_max_) return true;
    too_long_ = true;
    return false;
  }

  bool tabs(size_t n) {
    out_.append(n, '\t');
    return room();
  }

  // Text with &, < and > escaped and a carriage return as a reference
  // (written raw, readers take it for a line break). False, with the
  // character kept, for text XML cannot hold, or once past the bound.
  bool text(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      switch (s[i]) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        case '\r': out_ += "&#13;"; break;
        default:
          if (const auto c = unheld(s.substr(i))) {
            bad_ = *c;
            return false;
          }
          out_.push_back(s[i]);
      }
      if (i % 4096 == 4095 && !room()) return false;
    }
    return room();
  }

  // Where a value that could not be written stands, built on the way out;
  // nothing to name for a text past its bound.
  bool failed_under(std::string_view key) {
    if (too_long_) return false;
    // A key is named as it would read, the characters XML cannot hold as U+FFFD.
    const std::string named = xml_held_text(key);
    path_ = path_.empty() ? named : path_.starts_with('[') ? named + path_ : named + "." + path_;
    return false;
  }
  bool failed_at(size_t index) {
    if (too_long_) return false;
    path_ = fmt::format("[{}]", index) + (path_.empty() || path_.starts_with('[') ? path_ : "." + path_);
    return false;
  }

  // What "%.17g" prints, whatever the locale; 0.0, nan and infinities spelled out.
  void real(double v) {
    if (std::isnan(v)) {
      out_ += "nan";
    } else if (std::isinf(v)) {
      out_ += v > 0 ? "+infinity" : "-infinity";
    } else if (v == 0.0) {
      out_ += "0.0";
    } else {
      fmt::format_to(std::back_inserter(out_), "{:.17g}", v);
    }
  }

  // "2001-01-01T00:00:00Z": the second the date falls in.
  void date(double since_2001) {
    using namespace std::chrono;
    const double whole = std::isnan(since_2001) ? 0.0 : std::floor(since_2001);
    const int64_t since = static_cast<int64_t>(
        std::clamp(whole, static_cast<double>(kFirstDate), static_cast<double>(kLastDate)));
    const sys_seconds at{seconds(since + kMacEpoch)};
    const sys_days day = floor<days>(at);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> clock(at - day);
    fmt::format_to(std::back_inserter(out_), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                   clock.minutes().count(), clock.seconds().count());
  }

  // Base64 in lines as wide as the nesting leaves room for, each indented
  // by up to eight tabs.
  bool data(const std::string& bytes, size_t depth) {
    const size_t indent = std::min<size_t>(depth, 8);
    const size_t per_line = ((76 - indent * 8) >> 2) * 3;
    out_ += "<data>\n";
    for (size_t line = 0; line < bytes.size(); line += per_line) {
      if (!tabs(indent)) return false;
      base64_append(out_, std::string_view(bytes).substr(line, per_line));
      out_.push_back('\n');
    }
    if (!tabs(depth)) return false;
    out_ += "</data>";
    return true;
  }

  // An array or a dictionary: "<tag/>" when it is empty, else "<tag>", the
  // lines `items` writes and "</tag>" indented by `depth` tabs.
  template <class Items>
  bool container(std::string_view tag, bool empty, size_t depth, Items items) {
    if (empty) {
      fmt::format_to(std::back_inserter(out_), "<{}/>", tag);
      return true;
    }
    fmt::format_to(std::back_inserter(out_), "<{}>\n", tag);
    if (!items() || !tabs(depth)) return false;
    fmt::format_to(std::back_inserter(out_), "</{}>", tag);
    return true;
  }

  bool array(const PlistArray& x, size_t depth) {
    return container("array", x.empty(), depth, [&] {
      for (size_t i = 0; i < x.size(); ++i)
        if (!line(x[i], depth + 1)) return failed_at(i);
      return true;
    });
  }

  bool dictionary(const PlistDict& x, size_t depth) {
    return container("dict", x.empty(), depth, [&] {
      for (const auto& [k, v] : x.items) {
        if (!tabs(depth + 1)) return false;
        out_ += "<key>";
        if (!text(k)) return failed_under(k);
        out_ += "</key>\n";
        if (!line(v, depth + 1)) return failed_under(k);
      }
      return true;
    });
  }

  // A value of any kind where its line's indentation left it.
  bool value(const Plist& p, size_t depth) {
    return std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bool>) {
            out_ += x ? "<true/>" : "<false/>";
          } else if constexpr (std::is_same_v<T, PlistInt>) {
            if (x.is_unsigned)
              fmt::format_to(std::back_inserter(out_), "<integer>{}</integer>", static_cast<uint64_t>(x.value));
            else
              fmt::format_to(std::back_inserter(out_), "<integer>{}</integer>", x.value);
          } else if constexpr (std::is_same_v<T, double>) {
            out_ += "<real>";
            real(x);
            out_ += "</real>";
          } else if constexpr (std::is_same_v<T, std::string>) {
            out_ += "<string>";
            if (!text(x)) return false;
            out_ += "</string>";
          } else if constexpr (std::is_same_v<T, PlistData>) {
            return data(x.bytes, depth);
          } else if constexpr (std::is_same_v<T, PlistDate>) {
            out_ += "<date>";
            date(x.seconds);
            out_ += "</date>";
          } else if constexpr (std::is_same_v<T, PlistUid>) {
            // XML has no UID: the dictionary that stands for one.
            out_ += "<dict>\n";
            tabs(depth + 1);
            out_ += "<key>CF$UID</key>\n";
            tabs(depth + 1);
            fmt::format_to(std::back_inserter(out_), "<integer>{}</integer>\n", static_cast<int64_t>(x.value));
            tabs(depth);
            out_ += "</dict>";
          } else if constexpr (std::is_same_v<T, PlistArray>) {
            return array(x, depth);
          } else {
            return dictionary(x, depth);
          }
          return true;
        },
        p.v);
  }
  bool value(const PlistDict& d, size_t depth) { return dictionary(d, depth); }

  // One value on lines of its own, indented by `depth` tabs; false when it
  // holds text XML cannot hold or the text passed its bound.
  template <class V>
  bool line(const V& v, size_t depth) {
    if (!tabs(depth) || !value(v, depth)) return false;
    out_.push_back('\n');
    return room();
  }

  uint64_t max_, body_max_;
  std::string out_;
  bool too_long_ = false;
  uint32_t bad_ = 0;   // the character that could not be written
  std::string path_;  // and where it stands: keys and array places
};

}  // namespace

Result<std::string> write_xml_plist(const Plist& p, uint64_t max_bytes) { return XmlWriter(max_bytes).write(p); }
Result<std::string> write_xml_plist(const PlistDict& top, uint64_t max_bytes) {
  return XmlWriter(max_bytes).write(top);
}

std::string xml_held_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (const auto c = unheld(s.substr(i))) {
      out += "\xEF\xBF\xBD";
      i += *c >= 0xFFFE ? 2 : 0;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace vz::detail
