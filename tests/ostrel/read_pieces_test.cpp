// The client's lockdown, raw and multiplexer reads take a body piece by
// piece as it arrives: a length that announces 16 MiB over a few bytes
// allocates nothing near it, and a list that stands for an enormous tree is
// refused having built little. This binary counts the largest allocation
// and the most memory held at once.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"
#include "support/heap_count.hpp"
#include "support/plist_shapes.hpp"
#include "ostrel/usbmuxd.hpp"
#include "vz/memory_budget.hpp"

using namespace ostrel;
using ostrel_test::run_on;
namespace heap = vz_test::heap;

namespace {

namespace asio = boost::asio;
constexpr size_t kFewBytes = 10;
constexpr size_t kWatchLimit = 1u << 20;

struct Pair {
  asio::io_context io;
  asio::local::stream_protocol::socket ours{io}, phone{io};
  Pair() { asio::local::connect_pair(ours, phone); }
  // Sends `bytes` and closes the phone's end.
  void send_and_close(const std::string& bytes) {
    asio::write(phone, asio::buffer(bytes));
    phone.close();
  }
};

template <class T>
size_t largest_while(Pair& p, vz::Task<T> task, bool& failed) {
  heap::largest = 0;
  heap::watching = true;
  auto r = run_on(p.io, std::move(task));
  heap::watching = false;
  failed = !r;
  return heap::largest.load();
}

std::string big_endian32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }
std::string little_endian32(uint32_t n) { return {char(n), char(n >> 8), char(n >> 16), char(n >> 24)}; }

}  // namespace

TEST(ReadPieces, AnnouncedLengthsAllocateOnlyWhatArrives) {
  {  // A lockdown message of 16 MiB with ten bytes behind its length.
    Pair p;
    DeviceConnection conn(PlainSocket(std::move(p.ours)), "velto-companion");
    p.send_and_close(big_endian32(kMaxMessageSize) + std::string(kFewBytes, 'x'));
    bool failed = false;
    EXPECT_LT(largest_while(p, conn.read_plist(), failed), kWatchLimit);
    EXPECT_TRUE(failed);
  }
  {  // A raw read (AFC) of 16 MiB.
    Pair p;
    DeviceConnection conn(PlainSocket(std::move(p.ours)), "velto-companion");
    p.send_and_close(std::string(kFewBytes, 'x'));
    bool failed = false;
    EXPECT_LT(largest_while(p, conn.read_raw(kMaxMessageSize), failed), kWatchLimit);
    EXPECT_TRUE(failed);
  }
  {  // A multiplexer packet of 16 MiB.
    Pair p;
    MuxConnection mux(PlainSocket(std::move(p.ours)), 1);
    p.send_and_close(little_endian32(16 + kMaxMessageSize) + little_endian32(1) + little_endian32(8) +
                     little_endian32(1) + std::string(kFewBytes, 'x'));
    bool failed = false;
    EXPECT_LT(largest_while(p, mux.read_plist(), failed), kWatchLimit);
    EXPECT_TRUE(failed);
  }
}

// A reply nested as deep as the readers take, many times over, is read
// without building the text of a debug line that is not written: nothing
// allocated is much bigger than the reply itself.
TEST(ReadPieces, ADeepReplyBuildsNoRenderingOfItself) {
  const std::string body = vz_test::deep_xml(511, 100);
  Pair p;
  DeviceConnection conn(PlainSocket(std::move(p.ours)), "velto-companion");
  std::thread phone([&] { p.send_and_close(big_endian32(uint32_t(body.size())) + body); });
  bool failed = false;
  const size_t largest = largest_while(p, conn.read_plist(), failed);
  phone.join();
  EXPECT_FALSE(failed);
  EXPECT_LT(largest, 2 * body.size());
}

TEST(ReadPieces, BodiesOfManyPiecesArriveWhole) {
  vz::PlistDict d;
  d.set("Blob", vz::Plist::data(std::string(5 * kReadPiece + 123, '\x5A')));
  const std::string xml = vz::plist_to_xml(vz::Plist(d)).value();
  {
    Pair p;
    DeviceConnection conn(PlainSocket(std::move(p.ours)), "velto-companion");
    std::thread phone([&] { p.send_and_close(big_endian32(uint32_t(xml.size())) + xml + "tail-of-raw"); });
    auto read = run_on(p.io, conn.read_plist());
    auto raw = run_on(p.io, conn.read_raw(11));
    phone.join();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, d);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "tail-of-raw");
  }
  {
    Pair p;
    MuxConnection mux(PlainSocket(std::move(p.ours)), 1);
    std::thread daemon([&] {
      p.send_and_close(little_endian32(uint32_t(16 + xml.size())) + little_endian32(1) + little_endian32(8) +
                       little_endian32(1) + xml);
    });
    auto read = run_on(p.io, mux.read_plist());
    daemon.join();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, vz::Plist(d));
  }
}

// A lockdown message or a multiplexer reply whose objects share one
// subtree, 1 or 4 MiB of it in bytes no object uses or beside distinct
// values: refused, never holding more than a desktop can spare (the file
// itself, what its own objects build, and the fixed amount that shared
// objects may add).
TEST(ReadPieces, AListThatStandsForAnEnormousTreeIsRefusedWithinItsMemory) {
  constexpr size_t kMostHeld = 300'000'000;
  for (uint32_t size : {1u << 20, 4u << 20}) {
    for (bool filled : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (filled ? " filled" : " padded"));
      const std::string body = vz_test::shared_tree_list(size, filled, {{"Request", "GetValue"}});
      for (bool from_mux : {false, true}) {
        Pair p;
        const std::string frame = from_mux ? little_endian32(uint32_t(16 + body.size())) + little_endian32(1) +
                                                 little_endian32(8) + little_endian32(1) + body
                                           : big_endian32(uint32_t(body.size())) + body;
        std::thread peer([&] { p.send_and_close(frame); });
        const size_t before = heap::held.load();
        heap::most_held = before;
        bool failed = false;
        if (from_mux) {
          MuxConnection mux(PlainSocket(std::move(p.ours)), 1);
          failed = !run_on(p.io, mux.read_plist());
        } else {
          DeviceConnection conn(PlainSocket(std::move(p.ours)), "velto-companion");
          failed = !run_on(p.io, conn.read_plist());
        }
        peer.join();
        EXPECT_TRUE(failed);
        EXPECT_LT(heap::most_held.load() - before, kMostHeld);
      }
    }
  }
}

namespace {

// An XML dictionary of about `size` bytes, its one array of distinct texts
// of about a hundred bytes (as a phone's list of its apps holds them): an
// ordinary list, as long as a message may be.
std::string distinct_texts_xml(size_t size) {
  std::string body = "<plist><dict><key>Values</key><array>";
  const std::string filler(80, 'v');
  for (uint64_t i = 0; body.size() < size - 256; ++i) body += "<string>" + std::to_string(i) + filler + "</string>";
  return body + "</array></dict></plist>";
}

}  // namespace

// Phones (and the multiplexer) sending the largest messages at once, each on
// a thread of its own: ordinary lists that are read, and lists that stand
// for an enormous tree. What they hold at once, their bytes and what reading
// them builds, stays within the process's budget for what comes from
// outside, whatever their number; and each connection gives its share back
// when it ends.
TEST(ReadPieces, ManyPeersSendingAtOnceStayWithinOneBudget) {
  constexpr size_t kPeers = 6;
  const std::string ordinary = distinct_texts_xml(kMaxMessageSize);
  const std::string enormous = vz_test::shared_tree_list(kMaxMessageSize, true, {{"Request", "GetValue"}});
  const std::string frames[2] = {big_endian32(uint32_t(ordinary.size())) + ordinary,
                                 big_endian32(uint32_t(enormous.size())) + enormous};
  const std::string mux_frame = little_endian32(uint32_t(16 + ordinary.size())) + little_endian32(1) +
                                little_endian32(8) + little_endian32(1) + ordinary;
  const size_t before = heap::held.load();
  heap::most_held = before;
  std::atomic<int> read{0}, refused{0};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < kPeers; ++i) {
    readers.emplace_back([&, i] {
      Pair p;
      const bool from_mux = i == kPeers - 1;
      std::thread peer([&] { p.send_and_close(from_mux ? mux_frame : frames[i % 2]); });
      bool ok;
      if (from_mux) {
        MuxConnection mux(PlainSocket(std::move(p.ours)), 1);
        ok = run_on(p.io, mux.read_plist(), std::chrono::seconds(600)).ok();
      } else {
        DeviceConnection conn(PlainSocket(std::move(p.ours)), "velto-companion");
        ok = run_on(p.io, conn.read_plist(), std::chrono::seconds(600)).ok();
      }
      peer.join();
      (ok ? read : refused)++;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(read.load(), 4);
  EXPECT_EQ(refused.load(), 2);
  // The budget, and what a connection keeps beside it (its buffers).
  EXPECT_LT(heap::most_held.load() - before, vz::kOutsideMemory + (8u << 20));
  EXPECT_EQ(vz::outside_memory().in_use(), 0u);
}

// A message's share is held while the list it built may be used: until the
// connection reads its next message or ends. A read that waits for its share
// can be given up, and takes nothing.
TEST(ReadPieces, AMessageHoldsItsShareUntilTheNextReadOrTheEnd) {
  vz::PlistDict d;
  d.set("Blob", vz::Plist::data(std::string(3 << 20, 'b')));
  const std::string xml = vz::plist_to_xml(vz::Plist(d)).value();
  const std::string frame = big_endian32(uint32_t(xml.size())) + xml;
  vz::MemoryBudget& budget = vz::outside_memory();
  {
    Pair p;
    DeviceConnection conn(PlainSocket(std::move(p.ours)), "velto-companion");
    std::thread phone([&] {
      boost::system::error_code ignored;  // the connection ends before the last message is read
      asio::write(p.phone, asio::buffer(frame + frame + frame), ignored);
    });
    ASSERT_TRUE(run_on(p.io, conn.read_plist()));
    const uint64_t held = budget.in_use();
    EXPECT_GE(held, 3u << 20);
    ASSERT_TRUE(run_on(p.io, conn.read_plist()));
    EXPECT_EQ(budget.in_use(), held);

    // All the rest is taken: the third read gives back the second's share
    // and waits for its own, and is given up.
    auto all = run_on(p.io, budget.take(budget.total() - held));
    EXPECT_EQ(budget.in_use(), budget.total());
    auto waited = run_on(p.io, ostrel::with_limit(conn.read_plist(), std::chrono::milliseconds(100)));
    EXPECT_EQ(kind_of(waited.error()), OstrelError::Timeout);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_FALSE(conn.has_stream());
    all.reset();
    EXPECT_EQ(budget.in_use(), 0u);
    phone.join();
  }
  {
    Pair p;
    DeviceConnection conn(PlainSocket(std::move(p.ours)), "velto-companion");
    std::thread phone([&] { asio::write(p.phone, asio::buffer(frame)); });
    ASSERT_TRUE(run_on(p.io, conn.read_plist()));
    phone.join();
    EXPECT_GE(budget.in_use(), 3u << 20);
    conn.close();
    EXPECT_EQ(budget.in_use(), 0u);
  }
}
