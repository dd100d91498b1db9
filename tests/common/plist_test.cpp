#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "support/plist_shapes.hpp"
#include "vz/plist.hpp"

namespace {

vz::Plist sample() {
  vz::PlistDict d;
  d.set("Zeta", "last-first");
  d.set("Alpha", vz::Plist(int64_t{-5}));
  d.set("Big", vz::Plist(int64_t{1} << 40));
  d.set("Flag", true);
  d.set("Real", 1.5);
  d.set("Blob", vz::Plist::data(std::string("\0\x01\xff", 3)));
  d.set("List", vz::PlistArray{vz::Plist("x"), vz::Plist(7)});
  return vz::Plist(std::move(d));
}

}  // namespace

TEST(Plist, XmlAndBinaryRoundTripKeepKeyOrder) {
  for (bool binary : {false, true}) {
    auto p = sample();
    std::string bytes = binary ? vz::plist_to_binary(p) : vz::plist_to_xml(p).value();
    auto back = vz::parse_plist(bytes);
    ASSERT_TRUE(back) << binary;
    EXPECT_EQ(*back, p);
    EXPECT_EQ(back->as_dict()->items.front().first, "Zeta");
    EXPECT_EQ(back->get("Alpha")->as_int(), -5);
  }
}

TEST(Plist, GarbageIsAParseError) {
  EXPECT_FALSE(vz::parse_plist(""));
  EXPECT_FALSE(vz::parse_plist("not a plist at all"));
}

TEST(Plist, StringWithANulCharacterIsReadWhole) {
  // A UTF-16 string in binary form may hold U+0000; reading it must not end
  // the process.
  std::string bytes = vz::plist_to_binary(vz::Plist("a\xC3\xA9" "b"));
  auto at = bytes.find(std::string("\0a\0\xE9\0b", 6));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] = '\0';
  auto back = vz::parse_plist(bytes);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->as_string());
  EXPECT_EQ(*back->as_string(), std::string("a\0b", 3));
}

// Builds a binary property list by hand: `objects` are the encoded objects
// in order (references one byte wide), the last one being the top unless
// `top` says otherwise.
std::string bplist(const std::vector<std::string>& objects, uint64_t top = 0, unsigned ref_size = 1) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const uint64_t table = out.size();
  const unsigned offset_size = table > 0xFFFF ? 4 : table > 0xFF ? 2 : 1;
  for (uint64_t off : offsets)
    for (unsigned i = offset_size; i-- > 0;) out.push_back(static_cast<char>(off >> (8 * i)));
  std::string trailer(6, '\0');
  trailer.push_back(static_cast<char>(offset_size));
  trailer.push_back(static_cast<char>(ref_size));
  auto be64 = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) trailer.push_back(static_cast<char>(v >> (8 * i)));
  };
  be64(objects.size());
  be64(top);
  be64(table);
  return out + trailer;
}

// A one-entry dictionary {key: value} with the key and value objects at 1 and 2.
std::string one_entry_dict(const std::string& key_object, const std::string& value_object) {
  return bplist({std::string("\xD1\x01\x02", 3), key_object, value_object});
}

TEST(Plist, DictionaryKeyWithANulCharacterIsReadWhole) {
  // The 53-byte reproducer: a UTF-16 key "a\0b" used to end the process.
  std::string bytes = one_entry_dict(std::string("\x63\x00\x61\x00\x00\x00\x62", 7), "\x51x");
  auto back = vz::parse_plist(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->as_dict()->size(), 1u);
  EXPECT_EQ(back->as_dict()->items[0].first, std::string("a\0b", 3));
  EXPECT_EQ(*back->get(std::string_view("a\0b", 3))->as_string(), "x");
  // The same with an ASCII key.
  auto ascii = vz::parse_plist(one_entry_dict(std::string("\x54k\0ey", 5), "\x09"));
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->as_dict()->items[0].first, std::string("k\0ey", 4));
}

TEST(Plist, SharedReferencesCannotExpandWithoutBound) {
  // Each array holds the next one twice: 2^40 leaves from a few hundred bytes.
  std::vector<std::string> objects;
  const int levels = 40;
  for (int i = 0; i < levels; ++i) {
    objects.push_back(std::string("\xA2", 1) + static_cast<char>(i + 1) + static_cast<char>(i + 1));
  }
  objects.push_back("\x5F\x10\x40" + std::string(64, 'x'));
  std::string bytes = bplist(objects);
  EXPECT_LT(bytes.size(), 400u);
  auto parsed = vz::parse_plist(bytes);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().is(vz::PlistError::Parse));

  // Sharing within reason is how binary lists are written: one key object
  // for the same key of many entries.
  std::string array = "\xAF\x10\x64";  // 100 entries, all the same dictionary
  for (int i = 0; i < 100; ++i) array.push_back(1);
  std::string ok_bytes = bplist({array, std::string("\xD1\x02\x03", 3), "\x51k", "\x10\x07"});
  auto fine = vz::parse_plist(ok_bytes);
  ASSERT_TRUE(fine);
  ASSERT_EQ(fine->as_array()->size(), 100u);
  EXPECT_EQ(fine->as_array()->back().get("k")->as_int(), 7);
}

TEST(Plist, CyclesAndDeepNestingAreRefused) {
  // An array that holds itself.
  EXPECT_FALSE(vz::parse_plist(bplist({std::string("\xA1\x00", 2)})));
  // A chain of 100,000 nested arrays, binary and XML.
  const int deep = 100000;
  std::vector<std::string> chain;
  for (int i = 0; i < deep; ++i) {
    std::string o = "\xA1";
    for (int b = 2; b >= 0; --b) o.push_back(static_cast<char>((i + 1) >> (8 * b)));
    chain.push_back(o);
  }
  chain.back() = "\x09";
  EXPECT_FALSE(vz::parse_plist(bplist(chain, 0, 3)));
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  for (int i = 0; i < deep; ++i) xml += "<array>";
  for (int i = 0; i < deep; ++i) xml += "</array>";
  xml += "</plist>";
  auto parsed = vz::parse_plist(xml);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().is(vz::PlistError::Parse));
  // Nesting that real lists use still reads, with empty containers between.
  std::string ok = "<plist version=\"1.0\">";
  for (int i = 0; i < 100; ++i) ok += "<dict><key>a</key><array/><key>b</key>";
  ok += "<true/>";
  for (int i = 0; i < 100; ++i) ok += "</dict>";
  ok += "</plist>";
  EXPECT_TRUE(vz::parse_plist(ok));
}

// XML that hides nesting in markup a reader could take for something else:
// each is refused, the deep ones before anything past the limit is built (a
// tree that deep overflows the stack when it is freed).
TEST(Plist, NestingHiddenInMarkupIsRefused) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const int n = 200000;
  const std::string deep = "<plist version=\"1.0\">" + repeat("<array>", n) + repeat("</array>", n) + "</plist>";
  const std::string closers = repeat("</array>", n);
  struct Case {
    const char* name;
    std::string xml;
  } refused[] = {
      {"closers inside a processing instruction", "<?x >" + closers + "?>" + deep},
      {"closers inside a document type's subset", "<!DOCTYPE plist [ " + closers + " ]>" + deep},
      {"closers at depth zero", closers + deep},
      {"closers in a quoted attribute", "<plist version=\">" + closers + "\">" + repeat("<array>", n) + "</plist>"},
      {"closers in a CDATA section outside text", "<plist><array><![CDATA[" + closers + "]]>" +
                                                       repeat("<array>", n) + repeat("</array>", n + 1) + "</plist>"},
      {"a closing tag at depth zero", "<plist></array><array/></plist>"},
      {"a closing tag of another element", "<plist><array></dict></plist>"},
      {"a tag inside text", "<plist><string><array></array></string></plist>"},
      {"an element not of a property list", "<plist><arrays></arrays></plist>"},
      {"an unclosed element", "<plist><array>"},
      {"an element declaration", "<!ELEMENT plist ANY><plist><true/></plist>"},
      {"a processing instruction that never ends", "<?xml version=\"1.0\"><plist><true/></plist>"},
      // A quote of either kind inside a tag, and ">" inside a quoted value:
      // a scan that took one of them for a quote saw no nesting here.
      {"a quote as an attribute", repeat("<dict><key '\"'/></dict><key>\"></key>", 230000)},
      {"a double quote as an attribute", repeat("<dict><key \"'\"/></dict><key>'></key>", 230000)},
      {"a bare quote in a tag", repeat("<array><true '/></array><true/>'>", n)},
      {"an unquoted attribute", repeat("<array><true a=b/>", n) + repeat("</array>", n)},
      {"an attribute without a space", repeat("<array x=\"1\"y=\"2\">", n)},
      {"a nested plist element", "<plist>" + repeat("<plist><array>", n)},
      {"a comment that never ends", "<plist><!-- " + deep},
      {"a CDATA section that never ends", "<plist><string><![CDATA[" + deep},
      {"a document type with an unclosed name", "<!DOCTYPE plist \"" + deep},
  };
  for (const auto& c : refused) {
    auto parsed = vz::parse_plist(c.xml);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_TRUE(parsed.error().is(vz::PlistError::Parse)) << c.name;
  }
  // Quoted values hold either quote and ">"; nesting around them still counts.
  const std::string quoted = repeat("<dict a='\"' b=\"'>\"><key c = '>x>'/>", n);
  auto parsed = vz::parse_plist(quoted);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "property list nested too deep");
  // What real lists hold still reads.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  struct Fine {
    const char* name;
    std::string xml;
    std::string text;
  } fine[] = {
      {"the usual head", head + "<plist version=\"1.0\"><dict><key>k</key><string>v &amp; w</string></dict></plist>",
       "v & w"},
      {"a comment", head + "<!-- made by hand -->\n<plist version=\"1.0\"><dict><!-- the id --><key>k</key>"
                           "<string>v</string></dict></plist>",
       "v"},
      {"a CDATA section in text", "<plist version=\"1.0\"><dict><key>k</key><string><![CDATA[a > <b>]]></string>"
                                  "</dict></plist>",
       "a > <b>"},
      {"markup in a comment", "<plist version=\"1.0\"><dict><!-- <key>old</key><array> --><key>k</key>"
                              "<string>v</string></dict></plist>",
       "v"},
      {"spaces in tags", "<plist version='1.0' ><dict ><key>k</key ><string>v</string\n></dict></plist>", "v"},
  };
  for (const auto& c : fine) {
    auto parsed = vz::parse_plist(c.xml);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    ASSERT_TRUE(parsed->get("k") && parsed->get("k")->as_string()) << c.name;
    EXPECT_EQ(*parsed->get("k")->as_string(), c.text) << c.name;
  }
}

TEST(Plist, BinaryEdgesReadLikeTheirValues) {
  // 2^64-1 in the 16-byte form keeps its value; -1 in the 8-byte form stays -1.
  auto big = vz::parse_plist(bplist({std::string("\x14", 1) + std::string(8, '\0') + std::string(8, '\xFF')}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->as_uint(), UINT64_MAX);
  EXPECT_FALSE(big->as_int());
  auto minus = vz::parse_plist(bplist({std::string("\x13", 1) + std::string(8, '\xFF')}));
  ASSERT_TRUE(minus);
  EXPECT_EQ(minus->as_int(), -1);
  // Offsets, references and lengths that leave the file are errors.
  for (const std::string& bad : {bplist({"\x5F\x10\x7Fshort"}), bplist({std::string("\xA1\x05", 2)}),
                                 bplist({std::string("\x4F\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)}),
                                 bplist({"\x09"}, 3), std::string("bplist00") + std::string(32, '\0'),
                                 // A date 10^12 seconds after 2001: past the year 9999.
                                 bplist({std::string("\x33\x42\x6D\x1A\x94\xA2\x00\x00\x00", 9)}),
                                 // Not a number.
                                 bplist({std::string("\x33\x7F\xF8\x00\x00\x00\x00\x00\x00", 9)})}) {
    EXPECT_FALSE(vz::parse_plist(bad));
  }
}

TEST(Plist, BinaryWriterKeepsEveryValueOurReaderReads) {
  using vz::Plist;
  auto date = [](int64_t us) { return Plist(vz::PlistDate{vz::UtcTime(std::chrono::microseconds(us))}); };
  vz::PlistArray many;  // references two bytes wide
  for (int i = 0; i < 300; ++i) many.emplace_back(i);
  vz::PlistDict keys;
  keys.set(std::string("k\0ey", 4), "v");
  keys.set("\xC3\xA9t\xC3\xA9", Plist(std::string("\0", 1)));
  struct Case {
    const char* name;
    Plist value;
  } cases[] = {
      {"2^64-1", Plist(UINT64_MAX)},
      {"2^63", Plist(uint64_t{1} << 63)},
      {"INT64_MAX", Plist(INT64_MAX)},
      {"INT64_MIN", Plist(INT64_MIN)},
      {"-1", Plist(int64_t{-1})},
      {"small integers", Plist(vz::PlistArray{Plist(0), Plist(255), Plist(256), Plist(65536), Plist(int64_t{1} << 32)})},
      {"ASCII text holding NUL", Plist(std::string("ab\0cd", 5))},
      {"NUL alone", Plist(std::string(1, '\0'))},
      {"other text holding NUL", Plist(std::string("\xC3\xA9\0\xF0\x9F\x98\x80", 8))},
      {"empty text", Plist("")},
      {"long text", Plist(std::string(70000, 'x'))},
      {"data", Plist::data(std::string("\0\xFF\0", 3))},
      {"dates", Plist(vz::PlistArray{date(0), date(978307200123456), date(-1500000)})},
      {"UIDs", Plist(vz::PlistArray{Plist(vz::PlistUid{0}), Plist(vz::PlistUid{300}), Plist(vz::PlistUid{UINT64_MAX})})},
      {"reals and bools", Plist(vz::PlistArray{Plist(1.5), Plist(-1e300), Plist(true), Plist(false)})},
      {"300 items", Plist(many)},
      {"keys holding NUL and other text", Plist(keys)},
      {"nested", Plist(vz::PlistDict{{{"list", Plist(vz::PlistArray{Plist(keys), Plist(UINT64_MAX)})}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = vz::parse_plist(vz::plist_to_binary(c.value));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
  }
  // XML keeps unsigned values too (it cannot hold U+0000 at all).
  for (uint64_t v : {UINT64_MAX, uint64_t{1} << 63}) {
    std::string xml = vz::plist_to_xml(Plist(v)).value();
    EXPECT_NE(xml.find("<integer>" + std::to_string(v) + "</integer>"), std::string::npos) << xml;
    auto back = vz::parse_plist(xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Plist(v));
  }
  EXPECT_NE(vz::plist_to_xml(Plist(int64_t{-1})).value().find("<integer>-1</integer>"), std::string::npos);
}

TEST(Plist, XmlNestsUpToTheLimit) {
  auto nested = [](int levels) {
    std::string xml = "<plist version=\"1.0\">";
    for (int i = 0; i < levels; ++i) xml += i % 2 ? "<array>" : "<dict><key>k</key>";
    xml += "<string>leaf</string>";
    for (int i = levels; i-- > 0;) xml += i % 2 ? "</array>" : "</dict>";
    return xml + "</plist>";
  };
  auto fine = vz::parse_plist(nested(512));
  ASSERT_TRUE(fine) << fine.error().message();
  const vz::Plist* at = &*fine;
  for (int i = 0; i < 512; ++i) at = i % 2 ? &at->as_array()->front() : at->get("k");
  ASSERT_TRUE(at->as_string());
  EXPECT_EQ(*at->as_string(), "leaf");
  auto deep = vz::parse_plist(nested(513));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "property list nested too deep");
  // Empty containers count as none deeper.
  std::string flat = "<plist>";
  for (int i = 0; i < 512; ++i) flat += "<array>";
  flat += "<array/><dict/>";
  for (int i = 0; i < 512; ++i) flat += "</array>";
  EXPECT_TRUE(vz::parse_plist(flat + "</plist>"));
}

TEST(Plist, XmlValuesReadAsPhonesAndPackagesWriteThem) {
  using vz::Plist;
  auto date = [](int64_t unix_seconds) { return Plist(vz::PlistDate{vz::UtcTime(std::chrono::seconds(unix_seconds))}); };
  struct Case {
    const char* name;
    std::string body;  // inside <plist>
    Plist value;
  } cases[] = {
      {"entities", "<string>&lt;a&gt; &amp; &apos;b&quot;</string>", Plist("<a> & 'b\"")},
      {"character references", "<string>&#65;&#x42;&#X43;&#xe9;&#128512;</string>",
       Plist("ABC\xC3\xA9\xF0\x9F\x98\x80")},
      {"UTF-8 as it is", "<string>\xC3\xA9\xE6\x97\xA5</string>", Plist("\xC3\xA9\xE6\x97\xA5")},
      {"spaces kept", "<string>  a\n\tb </string>", Plist("  a\n\tb ")},
      {"> and ]]> in text", "<string>a>b]]>c</string>", Plist("a>b]]>c")},
      {"comments and CDATA in text", "<string>a<!-- <x> -->b<![CDATA[<&>]]>c</string>", Plist("ab<&>c")},
      {"empty string", "<string/>", Plist("")},
      {"empty string with its end tag", "<string></string >", Plist("")},
      {"integer", "<integer>42</integer>", Plist(42)},
      {"negative integer", "<integer>-9223372036854775808</integer>", Plist(INT64_MIN)},
      {"unsigned integer", "<integer>18446744073709551615</integer>", Plist(UINT64_MAX)},
      {"hexadecimal integer", "<integer>0x1F</integer>", Plist(31)},
      {"integer with spaces", "<integer> 12 </integer>", Plist(12)},
      {"spaces before the sign", "<integer> -5</integer>", Plist(-5)},
      {"spaces around the sign", "<integer>\n\t- 5 </integer>", Plist(-5)},
      {"plus sign after a line break", "<integer>\n+7</integer>", Plist(7)},
      {"negative hexadecimal", "<integer> -0x10</integer>", Plist(-16)},
      {"a sign alone", "<integer> - </integer>", Plist(0)},
      {"empty integer", "<integer/>", Plist(0)},
      {"real", "<real>1.5e3</real>", Plist(1500.0)},
      {"negative real", "<real>-0.125</real>", Plist(-0.125)},
      {"real too big", "<real>1e999</real>", Plist(HUGE_VAL)},
      {"empty real", "<real/>", Plist(0.0)},
      {"true and false", "<array><true/><false/><true></true><false /></array>",
       Plist(vz::PlistArray{Plist(true), Plist(false), Plist(true), Plist(false)})},
      {"date", "<date>2026-03-01T12:30:05Z</date>", date(1772368205)},
      {"date before 2001", "<date>1960-01-01T00:00:00Z</date>", date(-315619200)},
      {"empty date", "<date/>", date(978307200)},
      {"date in 2200", "<date>2200-01-01T00:00:00Z</date>", date(7258118400)},
      {"date before 1685", "<date>1600-01-01T00:00:00Z</date>", Plist(vz::PlistDate::from_seconds(-12654403200))},
      {"date after 2262", "<date>6081-03-01T12:30:05Z</date>", Plist(vz::PlistDate::from_seconds(128757558605))},
      {"data over lines", "<data>\n\tAAEC\n\t/w==\n\t</data>", Plist::data(std::string("\0\x01\x02\xff", 4))},
      {"data padded once", "<data>AAE=</data>", Plist::data(std::string("\0\x01", 2))},
      {"empty data", "<data/>", Plist::data("")},
      {"empty containers", "<dict><key>a</key><array/><key>b</key><dict/><key>c</key><array></array></dict>",
       Plist(vz::PlistDict{{{"a", Plist(vz::PlistArray{})}, {"b", Plist(vz::PlistDict{})}, {"c", Plist(vz::PlistArray{})}}})},
      {"a key set twice keeps its place and last value",
       "<dict><key>a</key><true/><key>b</key><false/><key>a</key><integer>3</integer></dict>",
       Plist(vz::PlistDict{{{"a", Plist(3)}, {"b", Plist(false)}}})},
      {"a key without a value is dropped", "<dict><key>a</key><true/><key>b</key></dict>",
       Plist(vz::PlistDict{{{"a", Plist(true)}}})},
      {"a key in an array is text", "<array><key>k</key></array>", Plist(vz::PlistArray{Plist("k")})},
      {"markup between values", "<dict>\n\t<!-- id --><?note x?>\n\t<key>a</key>\n\t<!-- -->\n\t<true/>\n</dict>",
       Plist(vz::PlistDict{{{"a", Plist(true)}}})},
  };
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = vz::parse_plist(head + c.body + "\n</plist>\n");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.value);
  }
  // A bare value without the <plist> element, and what follows the element.
  EXPECT_EQ(vz::parse_plist("<dict><key>a</key><true/></dict>")->get("a")->as_bool(), true);
  EXPECT_EQ(vz::parse_plist("<plist><integer>1</integer></plist>\n")->as_int(), 1);
}

TEST(Plist, XmlThatIsNoPropertyListIsRefused) {
  const char* refused[] = {
      "<plist></plist>",
      "<plist/>",
      "<plist><string>a & b</string></plist>",
      "<plist><string>&unknown;</string></plist>",
      "<plist><string>&#0;</string></plist>",
      "<plist><string>&#xD800;</string></plist>",
      "<plist><string>&#x110000;</string></plist>",
      "<plist><string>a<?pi?>b</string></plist>",
      "<plist><string>a</plist>",
      "<plist><dict><true/></dict></plist>",
      "<plist><dict><key>a</key><key>b</key><true/></dict></plist>",
      "<plist><dict>text<key>a</key><true/></dict></plist>",
      "<plist><array><![CDATA[x]]></array></plist>",
      "<plist><Array></Array></plist>",
      "<plist><array></ array></plist>",
      "<plist><true/ ></plist>",
      "< plist><true/></plist>",
      "\xEF\xBB\xBF\xEF\xBB\xBF<plist><true/></plist>",  // a second byte-order mark is no markup
      "<plist>\xEF\xBB\xBF<true/></plist>",
      "<!doctype plist><plist><true/></plist>",
      "<!DOCTYPE plist><!DOCTYPE plist><plist><true/></plist>",
      "<plist><true/>",
      "<plist><date>9999-12-31T23:59:60Z</date></plist>",  // past the year 9999
  };
  for (const char* xml : refused) {
    auto parsed = vz::parse_plist(xml);
    ASSERT_FALSE(parsed) << xml;
    EXPECT_EQ(parsed.error().message(), "not a property list") << xml;
  }
  EXPECT_FALSE(vz::parse_plist(std::string("<plist><string>a\0b</string></plist>", 35)));
}

TEST(Plist, BigXmlDictionaryKeepsOrderAndLastValues) {
  std::string xml = "<plist><dict>";
  for (int i = 0; i < 50000; ++i) xml += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
  for (int i = 0; i < 50000; i += 7) xml += "<key>k" + std::to_string(i) + "</key><string>again</string>";
  auto parsed = vz::parse_plist(xml + "</dict></plist>");
  ASSERT_TRUE(parsed);
  const auto& items = parsed->as_dict()->items;
  ASSERT_EQ(items.size(), 50000u);
  for (int i : {0, 1, 7, 15, 16, 49999}) {
    EXPECT_EQ(items[i].first, "k" + std::to_string(i));
    if (i % 7 == 0)
      EXPECT_EQ(*items[i].second.as_string(), "again") << i;
    else
      EXPECT_EQ(items[i].second.as_int(), i);
  }
}

// Text that is not UTF-8 reads as U+FFFD per bad byte in both forms, as the
// binary writer writes it: keys that differ only in such bytes do not become
// two equal keys when written.
TEST(Plist, TextThatIsNotUtf8ReadsAsReplacementCharacters) {
  const std::string replaced = "a\xEF\xBF\xBD\xEF\xBF\xBD" "b";
  auto xml = vz::parse_plist("<plist><dict><key>k\xFF</key><string>a\xC3\x28" "b</string>"
                             "<key>k\xFE</key><string>\xC3\xA9</string></dict></plist>");
  ASSERT_TRUE(xml);
  ASSERT_EQ(xml->as_dict()->size(), 1u);
  EXPECT_EQ(xml->as_dict()->items[0].first, "k\xEF\xBF\xBD");
  EXPECT_EQ(*xml->as_dict()->items[0].second.as_string(), "\xC3\xA9");
  auto lone = vz::parse_plist("<plist><string>a\xC3\x28" "b</string></plist>");
  ASSERT_TRUE(lone);
  EXPECT_EQ(*lone->as_string(), "a\xEF\xBF\xBD(b");
  // The binary form's one-byte text with bytes above 0x7F.
  auto binary = vz::parse_plist(bplist({"\x54" "a\xFF\xFE" "b"}));
  ASSERT_TRUE(binary);
  EXPECT_EQ(*binary->as_string(), replaced);
  auto keys = vz::parse_plist(bplist({std::string("\xD2\x01\x02\x03\x03", 5), "\x52k\xFF", "\x52k\xFE", "\x09"}));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->as_dict()->size(), 1u);
  for (const auto& read : {*xml, *lone, *binary, *keys}) {
    const std::string written = vz::plist_to_binary(read);
    auto again = vz::parse_plist(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, read);
  }
}

// Dates of every year the readers take are written back as the same date, in
// both forms: the distant past and future that Apple's lists use among them.
TEST(Plist, DatesOfEveryYearAreWrittenBackAsRead) {
  for (const char* text : {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z",
                           "1931-12-31T23:59:59Z", "2100-01-01T00:00:00Z", "2262-04-12T00:00:00Z",
                           "4001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(text);
    const std::string tag = std::string("<date>") + text + "</date>";
    auto read = vz::parse_plist("<plist><array>" + tag + "</array></plist>");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_NE(vz::plist_to_xml(*read).value().find(tag), std::string::npos) << vz::plist_to_xml(*read).value();
    auto binary = vz::parse_plist(vz::plist_to_binary(*read));
    ASSERT_TRUE(binary);
    EXPECT_EQ(*binary, *read);
    EXPECT_NE(vz::plist_to_xml(*binary).value().find(tag), std::string::npos);
  }
  // The binary form's seconds are kept as read, fraction and all; XML
  // writes the second they fall in.
  struct Case {
    std::string bits;  // the big-endian double after the 0x33 marker
    const char* xml;
  } cases[] = {
      {std::string("\x42\x2D\x63\xC3\x7F\x00\x80\x00", 8), "<date>4001-01-01T00:00:00Z</date>"},  // + 0.25 s
      {std::string("\xBF\xE0\x00\x00\x00\x00\x00\x00", 8), "<date>2000-12-31T23:59:59Z</date>"},  // -0.5 s
      {std::string("\xC2\x2D\x63\xC3\x7F\x00\x00\x00", 8), "<date>0001-01-01T00:00:00Z</date>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    const std::string file = bplist({"\x33" + c.bits});
    auto read = vz::parse_plist(file);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(vz::plist_to_binary(*read), file);
    EXPECT_NE(vz::plist_to_xml(*read).value().find(c.xml), std::string::npos) << vz::plist_to_xml(*read).value();
  }
}

TEST(Plist, DatesTheClockCannotHoldReadAsItsNearest) {
  using namespace std::chrono;
  auto date_of = [](const char* text) {
    return vz::parse_plist(std::string("<plist><date>") + text + "</date></plist>")->as_date();
  };
  EXPECT_EQ(date_of("0001-01-01T00:00:00Z"), vz::UtcTime::min());
  EXPECT_EQ(date_of("4001-01-01T00:00:00Z"), vz::UtcTime::max());
  EXPECT_EQ(date_of("2100-01-01T00:00:00Z"), vz::UtcTime(sys_days(2100y / 1 / 1)));
  EXPECT_EQ(date_of("1900-06-01T01:02:03Z"), vz::UtcTime(sys_days(1900y / 6 / 1) + 1h + 2min + 3s));
  // A time comes back to the microsecond, the clock's ends as they are.
  for (vz::UtcTime t : {vz::UtcTime(sys_days(2026y / 3 / 1) + 12h + microseconds(123456)),
                        vz::UtcTime(sys_days(1950y / 1 / 1) - microseconds(1)),
                        vz::UtcTime(sys_days(2026y / 3 / 1) + nanoseconds(999'999'999)), vz::UtcTime::min(),
                        vz::UtcTime::max()}) {
    auto back = vz::parse_plist(vz::plist_to_binary(vz::Plist(vz::PlistDate(t))));
    ASSERT_TRUE(back);
    const bool end = t == vz::UtcTime::min() || t == vz::UtcTime::max();
    EXPECT_EQ(back->as_date(), end ? t : vz::UtcTime(round<microseconds>(t))) << vz::PlistDate(t).seconds;
  }
}

TEST(Plist, ByteOrderMarkMayStartAnyXmlList) {
  const vz::Plist value = sample();
  for (const std::string& xml : {vz::plist_to_xml(value).value(), std::string("<dict><key>a</key><true/></dict>")}) {
    auto read = vz::parse_plist("\xEF\xBB\xBF" + xml);
    ASSERT_TRUE(read) << xml;
    EXPECT_EQ(*read, *vz::parse_plist(xml));
  }
}

namespace {

// libplist's node for a value it can hold: no unsigned value above
// INT64_MAX, no text holding U+0000, dates to the whole second from 1902 to 2037.
plist_t libplist_node(const vz::Plist& p) {
  return std::visit(
      [](const auto& x) -> plist_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return plist_new_bool(x);
        } else if constexpr (std::is_same_v<T, vz::PlistInt>) {
          return plist_new_uint(static_cast<uint64_t>(x.value));
        } else if constexpr (std::is_same_v<T, double>) {
          return plist_new_real(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return plist_new_string(x.c_str());
        } else if constexpr (std::is_same_v<T, vz::PlistData>) {
          return plist_new_data(x.bytes.data(), x.bytes.size());
        } else if constexpr (std::is_same_v<T, vz::PlistDate>) {
          return plist_new_date(static_cast<int32_t>(x.seconds), 0);
        } else if constexpr (std::is_same_v<T, vz::PlistUid>) {
          return plist_new_uid(x.value);
        } else if constexpr (std::is_same_v<T, vz::PlistArray>) {
          plist_t a = plist_new_array();
          for (const auto& item : x) plist_array_append_item(a, libplist_node(item));
          return a;
        } else {
          plist_t d = plist_new_dict();
          for (const auto& [k, v] : x.items) plist_dict_set_item(d, k.c_str(), libplist_node(v));
          return d;
        }
      },
      p.v);
}

// libplist's XML of the node, which it frees.
std::string libplist_xml_of(plist_t node) {
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &out, &len);
  std::string text(out, len);
  plist_to_xml_free(out);
  plist_free(node);
  return text;
}

std::string libplist_xml(const vz::Plist& p) { return libplist_xml_of(libplist_node(p)); }

}  // namespace

// Phones, packages and our own files got their XML from libplist's writer:
// ours writes the same text for every value that one could hold.
TEST(Plist, XmlWriterWritesTheTextLibplistWrote) {
  using vz::Plist;
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 7));
  vz::PlistArray data;  // every length around a line, at every depth of indentation
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{9}, size_t{33}, size_t{45}, size_t{56},
                   size_t{57}, size_t{58}, size_t{300}})
    data.push_back(Plist::data(bytes.substr(0, n)));
  Plist nested = Plist(data);
  for (int depth = 0; depth < 12; ++depth) nested = Plist(vz::PlistArray{nested, Plist(data)});
  vz::PlistDict text;
  // (A carriage return and text XML cannot hold, U+0000 among it, are
  // written otherwise: XmlWriterWritesOnlyWhatXmlHolds.)
  text.set("a&b<c>d\"e'f", Plist("a&b<c>d\"e'f\tg\x7Fi\n\xC3\xA9 ]]>"));
  text.set("", Plist(""));
  struct Case {
    const char* name;
    Plist value;
  } cases[] = {
      {"integers", Plist(vz::PlistArray{Plist(0), Plist(-5), Plist(INT64_MIN), Plist(INT64_MAX), Plist(uint64_t{1} << 40)})},
      {"reals", Plist(vz::PlistArray{Plist(0.0), Plist(-0.0), Plist(1.0), Plist(0.1), Plist(100.0), Plist(1e300),
                                     Plist(-1e-300), Plist(1e15), Plist(1e16), Plist(1e17), Plist(2.5e-5),
                                     Plist(5e-324), Plist(HUGE_VAL), Plist(-HUGE_VAL), Plist(std::nan(""))})},
      {"text", Plist(text)},
      {"data", nested},
      {"dates", Plist(vz::PlistArray{Plist(vz::PlistDate::from_seconds(0)), Plist(vz::PlistDate::from_seconds(-1)),
                                     Plist(vz::PlistDate::from_seconds(1e9)), Plist(vz::PlistDate::from_seconds(-2e9))})},
      {"bools and UIDs", Plist(vz::PlistArray{Plist(true), Plist(false), Plist(vz::PlistUid{7})})},
      {"empty containers", Plist(vz::PlistDict{{{"a", Plist(vz::PlistArray{})}, {"d", Plist(vz::PlistDict{})}}})},
      {"empty dictionary", Plist(vz::PlistDict{})},
      {"a text alone", Plist("top")},
      {"a sample", sample()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vz::plist_to_xml(c.value).value(), libplist_xml(c.value));
  }
  // Reals of every kind: random bit patterns.
  std::mt19937_64 rng(47);
  vz::PlistArray reals;
  while (reals.size() < 20000) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    if (std::isfinite(d)) reals.emplace_back(d);
  }
  EXPECT_EQ(vz::plist_to_xml(Plist(reals)).value(), libplist_xml(Plist(reals)));
}

// Dictionaries of many keys, of keys that all share libstdc++'s hash and of
// keys given twice, in both forms: every key in its first place with its
// last value. (The time they take is the bench's: plist_readers_bench.)
TEST(Plist, ReadersTakeDictionariesOfManyKeysWhole) {
  std::vector<std::string> one_hash = vz_test::OneHashKeys(64).make(20000);
  const size_t hash = std::hash<std::string>{}(one_hash.front());
  for (const auto& k : one_hash) ASSERT_EQ(std::hash<std::string>{}(k), hash) << k;
  std::vector<std::string> plain;
  for (int i = 0; i < 100000; ++i) plain.push_back("k" + std::to_string(i));
  for (const auto* keys : {&one_hash, &plain}) {
    // Every seventh key again, then the first one a third time.
    std::vector<std::string> given = *keys;
    for (size_t i = 0; i < keys->size(); i += 7) given.push_back((*keys)[i]);
    given.push_back(keys->front());
    const vz::Plist value = vz_test::dict_of(given);
    for (const std::string& form : {vz::plist_to_binary(value), vz_test::dict_xml(given)}) {
      SCOPED_TRACE(form.substr(0, 6));
      auto read = vz::parse_plist(form);
      ASSERT_TRUE(read) << read.error().message();
      const auto& items = read->as_dict()->items;
      ASSERT_EQ(items.size(), keys->size());
      for (size_t i = 0; i < keys->size(); ++i) {
        ASSERT_EQ(items[i].first, (*keys)[i]) << i;
        const int64_t last = i == 0 ? static_cast<int64_t>(given.size() - 1)
                             : i % 7 == 0 ? static_cast<int64_t>(keys->size() + i / 7)
                                          : static_cast<int64_t>(i);
        ASSERT_EQ(items[i].second.as_int(), last) << i;
      }
    }
  }
}

// Replies nested as deep as the readers take, many times over.
TEST(Plist, ReadersTakeDeepRepliesWhole) {
  const vz::Plist value = vz_test::deep_value(511, 100);
  for (const std::string& form : {vz_test::deep_xml(511, 100), vz::plist_to_binary(value)}) {
    SCOPED_TRACE(form.substr(0, 6));
    auto read = vz::parse_plist(form);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, value);
  }
}

namespace {

// A binary array of `n` references `ref_size` bytes wide, all to `ref`.
std::string shared_array(uint64_t n, uint64_t ref, unsigned ref_size) {
  std::string out = n < 15 ? std::string(1, static_cast<char>(0xA0 | n)) : std::string("\xAF\x11", 2);
  if (n >= 15) {
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  }
  for (uint64_t i = 0; i < n; ++i)
    for (unsigned b = ref_size; b-- > 0;) out.push_back(static_cast<char>(ref >> (8 * b)));
  return out;
}

// What libplist reads from a binary list, as our reader reads its XML.
std::optional<vz::Plist> libplist_read(const std::string& binary) {
  plist_t node = nullptr;
  plist_from_bin(binary.data(), static_cast<uint32_t>(binary.size()), &node);
  if (!node) return std::nullopt;
  auto read = vz::parse_plist(libplist_xml_of(node));
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

// Apple's and Python's writers store an equal value once and refer to it
// wherever it stands: such lists read as written, the same as libplist reads
// them, while a small file that stands for millions of values is refused.
TEST(Plist, BinaryListsOfSharedValuesReadAsWritten) {
  using vz::Plist;
  vz::PlistDict five;
  for (const char* k : {"a", "b", "c", "d", "e"}) five.set(k, Plist(true));
  std::string dict = "\xD5";
  for (char r : {2, 3, 4, 5, 6}) dict.push_back(r);
  dict += std::string(5, '\x07');
  struct Case {
    const char* name;
    std::string bytes;
    Plist value;
  } read[] = {
      {"1,088 true", bplist({shared_array(1088, 1, 1), "\x09"}), Plist(vz::PlistArray(1088, Plist(true)))},
      {"3,000 equal strings", bplist({shared_array(3000, 1, 1), "\x55hello"}),
       Plist(vz::PlistArray(3000, Plist("hello")))},
      {"one dictionary in 500 places",
       bplist({shared_array(500, 1, 1), dict, "\x51" "a", "\x51" "b", "\x51" "c", "\x51" "d", "\x51" "e", "\x09"}),
       Plist(vz::PlistArray(500, Plist(five)))},
      {"20,000 equal integers, references two bytes wide",
       bplist({shared_array(20000, 1, 2), std::string("\x10\x2A", 2)}, 0, 2), Plist(vz::PlistArray(20000, Plist(42)))},
  };
  for (const auto& c : read) {
    SCOPED_TRACE(c.name);
    auto parsed = vz::parse_plist(c.bytes);
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (!parsed) continue;
    EXPECT_EQ(*parsed, c.value);
    EXPECT_EQ(libplist_read(c.bytes), c.value);
    // The same list in XML reads alike.
    EXPECT_EQ(*vz::parse_plist(vz::plist_to_xml(c.value).value()), c.value);
  }
  // Two references to the next array, 22 times over: 4 million values from
  // a hundred bytes. An array of 16,000 references to one of 1,000: 16
  // million values from 34 KB.
  std::vector<std::string> doubling;
  for (int i = 0; i < 22; ++i) doubling.push_back(shared_array(2, i + 1, 1));
  doubling.push_back("\x09");
  struct Refused {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"4 million values from 100 bytes", bplist(doubling)},
      {"16 million values from 34 KB", bplist({shared_array(16000, 1, 2), shared_array(1000, 2, 2), "\x09"}, 0, 2)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto parsed = vz::parse_plist(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "binary property list: expands beyond its size");
  }
}

// Lists as Python's plistlib writes them, made by it here: an equal string
// stored once and referred to 16,000 or 100,000 times, one dictionary of 16
// keys 10,000 times, a phone's list of 800 apps. Each file reads whole, as
// it was written.
// (What reading them costs per value: plist_readers_bench.)
TEST(Plist, BinaryListsPythonWritesWithSharedValuesRead) {
  using vz::Plist;
  const std::map<std::string, std::string> lists = vz_test::python_lists();
  ASSERT_EQ(lists.size(), 5u);
  auto text = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  };
  vz::PlistDict sixteen;
  for (int i = 0; i < 16; ++i) sixteen.set((i < 10 ? "k0" : "k") + std::to_string(i), Plist(i));
  struct Case {
    const char* name;
    size_t most_bytes;  // the file is no larger
    Plist value;
  } cases[] = {
      {"strings100", 17'000, Plist(vz::PlistArray(16000, Plist(text(100))))},
      {"strings64", 101'000, Plist(vz::PlistArray(100000, Plist(text(64))))},
      {"dicts", 11'000, Plist(vz::PlistArray(10000, Plist(sixteen)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& bytes = lists.at(std::string(c.name) + ".plist");
    ASSERT_TRUE(bytes.starts_with("bplist00"));
    EXPECT_LE(bytes.size(), c.most_bytes);
    auto read = vz::parse_plist(bytes);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.value);
  }
  // A phone's list of 800 apps, each key and each equal value stored once:
  // read as its XML form reads.
  auto apps = vz::parse_plist(lists.at("apps.plist"));
  auto apps_xml = vz::parse_plist(lists.at("apps.xml"));
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_TRUE(apps_xml) << apps_xml.error().message();
  ASSERT_TRUE(apps->get("CurrentList") && apps->get("CurrentList")->as_array());
  EXPECT_EQ(apps->get("CurrentList")->as_array()->size(), 800u);
  EXPECT_EQ(*apps, *apps_xml);
}

// The binary writer writes an equal value once, as the lists' own writers
// did: Python's lists and the largest shared tree the reader takes are
// written again no larger than they were read (a copy for each reference,
// they were 6.6 MB for the 100 KB of strings64, 27 MB for the tree), read
// back equal by our reader and by libplist, and written again byte for byte.
TEST(Plist, BinaryWriterWritesAnEqualValueOnce) {
  std::map<std::string, std::string> lists;
  for (auto& [name, bytes] : vz_test::python_lists())
    if (bytes.starts_with("bplist00")) lists["plistlib " + name] = std::move(bytes);
  ASSERT_EQ(lists.size(), 4u);
  lists["398 references to 4,096 true"] =
      vz_test::bplist_of({vz_test::array_of(std::vector<uint64_t>(398, 1), 4),
                          vz_test::array_of(std::vector<uint64_t>(4096, 2), 4), "\x09"},
                         4);
  for (const auto& [name, bytes] : lists) {
    SCOPED_TRACE(name);
    auto read = vz::parse_plist(bytes);
    ASSERT_TRUE(read) << read.error().message();
    const std::string written = vz::plist_to_binary(*read);
    EXPECT_LE(written.size(), bytes.size());
    auto again = vz::parse_plist(written);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *read);
    EXPECT_EQ(libplist_read(written), *read);
    EXPECT_EQ(vz::plist_to_binary(*again), written);
  }
}

// Values that read back apart are written apart, however alike: the same
// number as an integer, a real, a date, a UID or a truth; a text and data
// of the same bytes; 0.0 and -0.0; an array and a dictionary of the same
// objects; a key and a text are one object, and each equal value of the
// list's second half is the first half's again.
TEST(Plist, BinaryWriterKeepsApartWhatReadsApart) {
  using vz::Plist;
  const std::vector<Plist> values = {
      Plist(0), Plist(0.0), Plist(-0.0), Plist(false), Plist(1), Plist(1.0), Plist(true),
      Plist(vz::PlistDate::from_seconds(1.0)), Plist(vz::PlistUid{1}), Plist(int64_t{-1}), Plist(UINT64_MAX),
      Plist("a"), Plist::data("a"), Plist("\xC3\xA9"), Plist(vz::PlistArray{}), Plist(vz::PlistDict{}),
      Plist(vz::PlistArray{Plist("a"), Plist(1)}), Plist(vz::PlistDict{{{"a", Plist(1)}}}),
      Plist(vz::PlistDict{{{"a", Plist(true)}}}), Plist(vz::PlistArray{Plist(vz::PlistArray{Plist("a"), Plist(1)})}),
  };
  vz::PlistArray once(values.begin(), values.end()), twice = once;
  twice.insert(twice.end(), values.begin(), values.end());
  for (const vz::PlistArray* list : {&once, &twice}) {
    auto back = vz::parse_plist(vz::plist_to_binary(Plist(*list)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, Plist(*list));
  }
  // The second half adds its references alone, a byte each.
  EXPECT_EQ(vz::plist_to_binary(Plist(twice)).size(), vz::plist_to_binary(Plist(once)).size() + values.size());
}

// A list from outside is written within a bound that the writers keep as
// they write: the XML form of a tree nested 500 deep, which its indentation
// makes many times the text without it, and the binary form of a text it
// writes in UTF-16, each from a value and from a dictionary. What fits to the byte is
// written as the unbounded writer writes it; a byte less is refused.
TEST(Plist, WritersStopOnceTheTextPassesItsBound) {
  const vz::Plist deep = vz_test::deep_value(500, 10);
  vz::PlistDict wide;
  wide.set("Text", std::string(100'000, 'a') + "\xC3\xA9");
  struct Case {
    const char* name;
    std::string whole;  // as the unbounded writer writes it
    std::function<vz::Result<std::string>(uint64_t)> write;
  } cases[] = {
      {"XML of a deep tree", vz::plist_to_xml(deep).value(), [&](uint64_t m) { return vz::plist_to_xml(deep, m); }},
      {"XML of a deep dictionary", vz::plist_to_xml(deep).value(),
       [&](uint64_t m) { return vz::plist_to_xml(*deep.as_dict(), m); }},
      {"binary of a wide text", vz::plist_to_binary(vz::Plist(wide)),
       [&](uint64_t m) { return vz::plist_to_binary(vz::Plist(wide), m); }},
      {"binary of a wide text's dictionary", vz::plist_to_binary(vz::Plist(wide)),
       [&](uint64_t m) { return vz::plist_to_binary(wide, m); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t size = c.whole.size();
    auto fits = c.write(size);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(*fits, c.whole);
    for (uint64_t bound : {size - 1, size / 25, uint64_t{100}}) {
      auto refused = c.write(bound);
      ASSERT_FALSE(refused) << bound;
      EXPECT_TRUE(refused.error().is(vz::PlistError::Type));
      EXPECT_EQ(refused.error().message(),
                "the property list would be more than the " + std::to_string(bound) + " bytes it may take");
    }
  }
}

// Binary lists from outside whose objects share one subtree, stand at one
// another's bytes, give every byte a value of its own, or refer from every
// level of a nest to leaves read only at its bottom: each is read, or
// refused as it builds, within the reader's own count of its memory. What
// objects read once build stays within a fixed multiple of the file's size,
// however many places refer to them before they are read; what shared
// objects add, within a fixed amount whatever the file's size.
TEST(Plist, BinaryListsFromOutsideReadWithinTheirMemory) {
  using vz_test::array_of;
  using vz_test::bplist_of;
  constexpr uint64_t kMiB = 1 << 20;
  auto counting = [](uint64_t from, uint64_t n) {
    std::vector<uint64_t> refs(n);
    std::iota(refs.begin(), refs.end(), from);
    return refs;
  };
  const std::string string64 = "\x5F\x10\x40" + std::string(64, 's');
  // 100,000 offsets that all name the string after the array.
  const std::string one_array = array_of(counting(1, 100'000), 4);
  const std::vector<uint64_t> names(99'999, 8 + one_array.size());
  // Data of 64 KiB whose every byte begins data of 14 bytes, each named.
  const std::string outer = "\x4F\x12" + vz_test::big_endian(65536, 4) + std::string(65536, '\x4E');
  const uint64_t outer_at = 8 + array_of(counting(1, 65'000), 4).size();
  const std::vector<uint64_t> inner = counting(outer_at + 6, 64'999);
  struct Case {
    const char* name;
    std::string bytes;
    size_t values;  // in the top array or dictionary when it is read; 0 when it is refused
  } cases[] = {
      {"a shared tree and 1 MiB no object uses", vz_test::shared_tree_list(kMiB, false), 0},
      {"a shared tree and 4 MiB no object uses", vz_test::shared_tree_list(4 * kMiB, false), 0},
      {"a shared tree beside 1 MiB of distinct integers", vz_test::shared_tree_list(kMiB, true), 0},
      {"a shared tree beside 4 MiB of distinct integers", vz_test::shared_tree_list(4 * kMiB, true), 0},
      {"4 MiB of one-byte references to one value",
       bplist_of({array_of(std::vector<uint64_t>(4 * kMiB, 1), 1), "\x09"}, 1), 0},
      {"a million references to one 64-byte string",
       bplist_of({array_of(std::vector<uint64_t>(1'000'000, 1), 4), string64}, 4), 0},
      {"100,000 names of one 64-byte string", bplist_of({one_array, string64}, 4, 0, 0, names), 100'000},
      {"a value at every byte of another", bplist_of({array_of(counting(1, 65'000), 4), outer}, 4, 0, 0, inner),
       65'000},
      {"a million distinct values", [&] {
         std::vector<std::string> objects{array_of(counting(1, 1'000'000), 4)};
         objects.resize(1'000'001, "\x09");
         return bplist_of(objects, 4);
       }(), 1'000'000},
      {"arrays nested over the same leaves, 11 KiB, references one byte wide", vz_test::nested_shared_leaves(11 << 10),
       1},
      {"arrays nested over the same leaves, 1 MiB", vz_test::nested_shared_leaves(kMiB, {{"DeviceName", "Phone"}}), 2},
      {"arrays nested over the same leaves, 4 MiB", vz_test::nested_shared_leaves(4 * kMiB), 0},
      {"arrays nested over the same leaves, 16 MiB", vz_test::nested_shared_leaves(16 * kMiB), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vz::PlistReadCost cost;
    auto read = vz::parse_plist(c.bytes, &cost);
    EXPECT_LE(cost.own, vz::kPlistOwnMemoryPerByte * c.bytes.size());
    EXPECT_LE(cost.shared, vz::kPlistSharedMemory);
    if (c.values == 0) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "binary property list: expands beyond its size");
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->as_array() ? read->as_array()->size() : read->as_dict()->size(), c.values);
  }
}

// A read given a limit takes what fits in it and is refused, saying so, as
// soon as the list needs more: in both forms, whether the list is whole or
// broken after the point it passed the limit. A broken list that fits is an
// error of the list.
TEST(Plist, AReadPastItsLimitIsToldApartFromABrokenList) {
  vz::PlistArray texts;
  for (int i = 0; i < 1000; ++i) texts.push_back(vz::Plist("text number " + std::to_string(i) + " of a thousand"));
  const vz::Plist value(texts);
  for (const std::string& whole : {vz::plist_to_xml(value).value(), vz::plist_to_binary(value)}) {
    const bool binary = whole.starts_with("bplist");
    SCOPED_TRACE(binary ? "binary" : "XML");
    // Broken at the end: the XML list unclosed, the binary one's last text
    // no object.
    std::string broken = whole;
    if (binary) {
      broken[broken.find("text number 999 ") - 3] = '\x07';
    } else {
      broken.resize(broken.size() - 16);
    }
    vz::PlistReadCost cost;
    ASSERT_TRUE(vz::parse_plist(whole, &cost));
    EXPECT_GT(cost.own, 0u);
    if (!binary) {
      EXPECT_EQ(cost.shared, 0u);
    }
    const uint64_t counted = cost.own + cost.shared;
    EXPECT_TRUE(vz::parse_plist(whole, {counted}));
    for (const std::string& bytes : {whole, broken}) {
      auto over = vz::parse_plist(bytes, {counted / 2});
      ASSERT_FALSE(over);
      EXPECT_TRUE(over.error().is(vz::PlistError::OverLimit));
      EXPECT_EQ(over.error().message(),
                "property list: needs more memory than this read allows (" + std::to_string(counted / 2) + " bytes)");
    }
    auto bad = vz::parse_plist(broken, {counted});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(vz::PlistError::Parse)) << bad.error().message();
  }
}

// A date or an integer that is no value is an error of the list; what is a
// value reads as written.
TEST(Plist, DatesAndIntegersThatAreNoValuesAreErrors) {
  using vz::Plist;
  const char* refused[] = {
      "<date>2026-13-01T00:00:00Z</date>",   "<date>2026-00-10T00:00:00Z</date>",
      "<date>2026-01-00T00:00:00Z</date>",   "<date>2026-01-32T00:00:00Z</date>",
      "<date>1900-02-29T00:00:00Z</date>",   "<date>2023-02-29T00:00:00Z</date>",
      "<date>2026-04-31T00:00:00Z</date>",   "<date>2026-01-01T24:00:00Z</date>",
      "<date>2026-01-01T00:60:00Z</date>",   "<date>2026-01-01T00:00:61Z</date>",
      "<date>10000-01-01T00:00:00Z</date>",  "<date>-0001-01-01T00:00:00Z</date>",
      "<date>2026-01-01</date>",             "<date>yesterday</date>",
      "<integer>-18446744073709551615</integer>", "<integer>-9223372036854775809</integer>",
      "<integer>18446744073709551616</integer>",  "<integer>0x10000000000000000</integer>",
      "<integer> - 0x8000000000000001</integer>", "<integer>99999999999999999999999</integer>",
  };
  for (const char* body : refused) {
    auto parsed = vz::parse_plist(std::string("<plist><array>") + body + "</array></plist>");
    EXPECT_FALSE(parsed) << body;
    if (parsed) continue;
    EXPECT_TRUE(parsed.error().is(vz::PlistError::Parse)) << body;
  }
  auto at = [](int64_t unix_seconds) { return Plist(vz::PlistDate::from_seconds(double(unix_seconds - 978307200))); };
  struct Case {
    const char* body;
    Plist value;
  } kept[] = {
      {"<date>2000-02-29T00:00:00Z</date>", at(951782400)},
      {"<date>1600-02-29T12:00:00Z</date>", Plist(vz::PlistDate::from_seconds(-12654403200 + 59 * 86400 + 43200))},
      {"<date>0000-02-29T00:00:00Z</date>", Plist(vz::PlistDate::from_seconds(-63145526400 + 59 * 86400))},
      {"<date>9999-12-31T23:59:59Z</date>", Plist(vz::PlistDate::from_seconds(252423993599))},
      {"<date>2016-12-31T23:59:60Z</date>", at(1483228800)},
      {"<date> 2026-03-01T12:30:05.75Z</date>", at(1772368205)},
      {"<integer>-9223372036854775808</integer>", Plist(INT64_MIN)},
      {"<integer>18446744073709551615</integer>", Plist(UINT64_MAX)},
      {"<integer>0xFFFFFFFFFFFFFFFF</integer>", Plist(UINT64_MAX)},
      {"<integer> - 0x8000000000000000</integer>", Plist(INT64_MIN)},
      {"<integer>\n\t- 5 </integer>", Plist(-5)},
      {"<integer>-0</integer>", Plist(0)},
  };
  for (const auto& c : kept) {
    auto parsed = vz::parse_plist(std::string("<plist>") + c.body + "</plist>");
    EXPECT_TRUE(parsed) << c.body << ": " << parsed.error().message();
    if (!parsed) continue;
    EXPECT_EQ(*parsed, c.value) << c.body;
  }
}

namespace {

vz::Result<std::string> xml_of(const vz::Plist& p) { return vz::plist_to_xml(p); }

// What libplist reads from XML, as its own XML (nothing when it cannot).
std::optional<std::string> libplist_text_of(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  if (!node || plist_get_node_type(node) != PLIST_STRING) {
    if (node) plist_free(node);
    return std::nullopt;
  }
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string text = s ? s : "";
  free(s);
  plist_free(node);
  return text;
}

}  // namespace

// The XML writer writes only text XML holds, so every reader reads it back
// as it was: a carriage return as a reference, and a character XML cannot
// hold is an error that names where it stands.
TEST(Plist, XmlWriterWritesOnlyWhatXmlHolds) {
  using vz::Plist;
  struct Case {
    const char* name;
    std::string text;
    const char* written;
  } kept[] = {
      {"carriage return", "a\rb\r\nc", "a&#13;b&#13;\nc"},
      {"tab and line feed", "a\tb\nc", "a\tb\nc"},
      {"delete and the last characters", "\x7F\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xEE\x80\x80",
       "\x7F\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xEE\x80\x80"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    auto xml = xml_of(Plist(c.text));
    EXPECT_TRUE(xml) << xml.error().message();
    if (!xml) continue;
    EXPECT_NE(xml->find(std::string("<string>") + c.written + "</string>"), std::string::npos) << *xml;
    EXPECT_EQ(*vz::parse_plist(*xml), Plist(c.text));
    EXPECT_EQ(libplist_text_of(*xml), c.text);
    // Keys alike.
    auto key = xml_of(Plist(vz::PlistDict{{{c.text, Plist(1)}}}));
    ASSERT_TRUE(key);
    EXPECT_EQ(vz::parse_plist(*key)->as_dict()->items[0].first, c.text);
  }
  const std::string bad[] = {std::string(1, '\0'), "\x01", "\x08", "\x0B", "\x0C", "\x0E", "\x1F",
                             "\xEF\xBF\xBE", "\xEF\xBF\xBF"};
  for (const std::string& b : bad) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(b.back())));
    vz::PlistDict report;
    report.set("HOMEKIT", Plist("on" + b));
    struct Where {
      Plist value;
      const char* named;
    } where[] = {
        {Plist(vz::PlistDict{{{"CFBundleName", Plist("A" + b + "pp")}}}), "\"CFBundleName\""},
        {Plist(vz::PlistDict{{{"CFBundleIdentifier", Plist("a.b")}, {"VeltoCapabilityReport", Plist(report)}}}),
         "\"VeltoCapabilityReport.HOMEKIT\""},
        {Plist(vz::PlistDict{{{"list", Plist(vz::PlistArray{Plist("ok"), Plist(b)})}}}), "\"list[1]\""},
        {Plist(vz::PlistDict{{{"k" + b, Plist(true)}}}), "\"k\xEF\xBF\xBD\""},
    };
    for (const auto& w : where) {
      auto xml = xml_of(w.value);
      EXPECT_FALSE(xml) << w.named;
      if (xml) continue;
      EXPECT_NE(xml.error().message().find(w.named), std::string::npos) << xml.error().message();
    }
  }
  // U+0000 is refused as the others are, neither cutting the text short nor
  // making two keys one.
  struct Nul {
    Plist value;
    const char* message;
  } nul[] = {
      {Plist(vz::PlistArray{Plist(std::string("a\0b", 3))}),
       "property list text under \"[0]\" holds U+0000, which XML cannot hold"},
      {Plist(vz::PlistDict{{{std::string("id\0one", 6), Plist(1)}, {std::string("id\0two", 6), Plist(2)}}}),
       "property list text under \"id\xEF\xBF\xBDone\" holds U+0000, which XML cannot hold"},
  };
  for (const auto& n : nul) {
    auto xml = xml_of(n.value);
    EXPECT_FALSE(xml) << *xml;
    if (xml) continue;
    EXPECT_TRUE(xml.error().is(vz::PlistError::Type));
    EXPECT_EQ(xml.error().message(), n.message);
  }
}
