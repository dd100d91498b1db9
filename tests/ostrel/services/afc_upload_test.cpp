// The upload's exchanges with the phone's file service, against a scripted
// peer on a socket pair that answers requests strictly in the order they
// arrive and counts the rounds: a round is one batch of requests that
// reached it together, answered together.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ostrel/services/afc.hpp"
#include "support/run_task.hpp"

namespace ostrel::services::afc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Seen {
  uint64_t op = 0, num = 0;
  std::string header_payload, payload;
  int round = 0;
};

// A file service that keeps what it is sent: folders, files by name, and the
// open descriptors. `refuse` may answer a request with an error status.
struct Peer {
  explicit Peer(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::vector<Seen> seen;
  int rounds = 0;
  std::map<uint64_t, std::string> open;
  std::map<std::string, std::string> files;
  std::vector<std::string> folders;
  uint64_t next_fd = 3;
  std::function<std::optional<uint64_t>(const Seen&)> refuse;
  bool dribble = false;     // replies go out one byte per write
  std::string listing;      // the names a ReadDir answers

  static std::string packet(uint64_t num, AfcOpcode op, const std::string& header_payload, const std::string& payload) {
    return encode_packet(make_packet(op, num, header_payload, payload));
  }
  static std::string status(uint64_t num, uint64_t code) { return packet(num, AfcOpcode::Status, le64(code), ""); }

  std::string answer(const Seen& r) {
    if (refuse) {
      if (auto code = refuse(r)) return status(r.num, *code);
    }
    switch (static_cast<AfcOpcode>(r.op)) {
      case AfcOpcode::RemovePathAndContents: return status(r.num, 8);
      case AfcOpcode::MakeDir: folders.push_back(r.header_payload); return status(r.num, 0);
      case AfcOpcode::FileOpen: {
        const uint64_t fd = next_fd++;
        open[fd] = r.header_payload.substr(8);
        files[open[fd]].clear();
        return packet(r.num, AfcOpcode::FileOpenRes, le64(fd), "");
      }
      case AfcOpcode::Write: {
        auto it = open.find(read_le64(r.header_payload.data()));
        if (it == open.end()) return status(r.num, 7);
        files[it->second] += r.payload;
        return status(r.num, 0);
      }
      case AfcOpcode::FileClose: return status(r.num, open.erase(read_le64(r.header_payload.data())) ? 0 : 7);
      case AfcOpcode::ReadDir: return packet(r.num, AfcOpcode::Data, "", listing);
      default: return status(r.num, 15);
    }
  }

  asio::awaitable<void> serve() {
    std::string in;
    std::string buf(1 << 16, '\0');
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      in.append(buf.data(), n);
      std::string out;
      size_t at = 0;
      bool counted = false;
      while (in.size() - at >= kHeaderSize) {
        // Read as a phone reads a request (RemovePathAndContents is 34,
        // outside the reply codes decode_header takes).
        const char* p = in.data() + at;
        AfcPacketHeader h{read_le64(p), read_le64(p + 8), read_le64(p + 16), read_le64(p + 24), read_le64(p + 32)};
        EXPECT_EQ(h.magic, kAfcMagic);
        EXPECT_GE(h.header_payload_len, kHeaderSize);
        EXPECT_GE(h.entire_len, h.header_payload_len);
        if (in.size() - at < h.entire_len) break;
        if (!counted) ++rounds, counted = true;
        Seen r{h.operation, h.packet_num, in.substr(at + kHeaderSize, h.header_payload_len - kHeaderSize),
               in.substr(at + h.header_payload_len, h.entire_len - h.header_payload_len), rounds};
        out += answer(r);
        seen.push_back(std::move(r));
        at += h.entire_len;
      }
      in.erase(0, at);
      for (size_t i = 0; i < out.size(); i += dribble ? 1 : out.size()) {
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out.data() + i, dribble ? 1 : out.size()), kTuple);
        if (wec) co_return;
      }
    }
  }
};

class AfcUpload : public ::testing::Test {
 protected:
  AfcUpload() {
    Socket ours(io_), theirs(io_);
    asio::local::connect_pair(ours, theirs);
    client_.emplace(DeviceConnection(PlainSocket(std::move(ours)), "velto-companion"));
    peer_ = std::make_unique<Peer>(std::move(theirs));
    asio::co_spawn(io_, peer_->serve(), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "the peer failed: " << x.what();
      }
    });
    dir_ = fs::temp_directory_path() / ("afc-upload-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  ~AfcUpload() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const fs::path& rel, const std::string& bytes) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }
  template <class T>
  T run(vz::Task<T> task) {
    return vz_test::run_on(io_, std::move(task), std::chrono::seconds(60));
  }
  vz::Result<std::string> upload(std::vector<double>* progress = nullptr) {
    return run(upload_app(*client_, dir_ / "Demo.app", [progress](double f) {
      if (progress) progress->push_back(f);
    }));
  }
  std::vector<AfcOpcode> ops() const {
    std::vector<AfcOpcode> out;
    for (const Seen& s : peer_->seen) out.push_back(static_cast<AfcOpcode>(s.op));
    return out;
  }

  asio::io_context io_;
  std::optional<AfcClient> client_;
  std::unique_ptr<Peer> peer_;
  fs::path dir_;
};

TEST_F(AfcUpload, ASmallFileTakesOneRoundWithItsCloseAndTheNextOpening) {
  const int files = 6;
  for (int i = 0; i < files; ++i) write("Demo.app/f" + std::to_string(i), std::string(100 + i, char('a' + i)));
  write("Demo.app/empty", "");
  for (bool dribble : {false, true}) {
    SCOPED_TRACE(dribble ? "replies a byte at a time" : "replies at once");
    peer_->dribble = dribble;
    peer_->seen.clear();
    peer_->rounds = 0;
    std::vector<double> progress;
    auto staged = upload(&progress);
    ASSERT_TRUE(staged) << debug_text(staged.error());
    EXPECT_EQ(*staged, "PublicStaging/Demo.app");
    for (int i = 0; i < files; ++i)
      EXPECT_EQ(peer_->files["PublicStaging/Demo.app/f" + std::to_string(i)], std::string(100 + i, char('a' + i)));
    EXPECT_EQ(peer_->files.count("PublicStaging/Demo.app/empty"), 1u);
    EXPECT_TRUE(peer_->open.empty()) << "every file closed";
    // The removal, the folder, the first opening, then one round per file.
    EXPECT_EQ(peer_->rounds, 3 + files + 1);
    // Packet numbers count up in the order the requests went out.
    for (size_t i = 1; i < peer_->seen.size(); ++i) EXPECT_EQ(peer_->seen[i].num, peer_->seen[i - 1].num + 1);
    ASSERT_EQ(progress.size(), size_t(files));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_TRUE(client_->connection().has_stream());
  }
  // A long reply after all that is read whole, past the client's own buffer.
  peer_->listing = std::string(40000, 'n') + std::string(1, '\0') + "second";
  auto listed = run(client_->list_dir("PublicStaging"));
  ASSERT_TRUE(listed) << debug_text(listed.error());
  EXPECT_EQ(*listed, (std::vector<std::string>{std::string(40000, 'n'), "second"}));
}

TEST_F(AfcUpload, ARefusedWriteEndsTheUploadWithTheFileClosedAndTheConnectionDropped) {
  write("Demo.app/a", "first");
  write("Demo.app/b", "second");
  write("Demo.app/c", "third");
  // The second file to be written is refused; which one that is depends on
  // the order the folder lists them.
  int writes = 0;
  peer_->refuse = [&](const Seen& s) -> std::optional<uint64_t> {
    if (static_cast<AfcOpcode>(s.op) == AfcOpcode::Write && ++writes == 2) return 18;  // no space left
    return std::nullopt;
  };
  testing::internal::CaptureStderr();
  auto staged = upload();
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(staged);
  EXPECT_EQ(afc_error_of(staged.error()), AfcError::NoSpaceLeft);
  EXPECT_EQ(stderr_text.find("dropped without being closed"), std::string::npos) << stderr_text;
  // The refused file was closed; the next opening had already gone out, and
  // its reply is never taken for another request's: the connection is gone.
  const std::vector<AfcOpcode> seen = ops();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 3], AfcOpcode::Write);
  EXPECT_EQ(seen[seen.size() - 2], AfcOpcode::FileClose);
  EXPECT_EQ(seen.back(), AfcOpcode::FileOpen);
  EXPECT_EQ(peer_->open.size(), 1u) << "only the opening sent ahead";
  EXPECT_FALSE(client_->connection().has_stream());
}

TEST_F(AfcUpload, ARefusedOpeningEndsTheUploadBeforeAnythingOfThatFileIsSent) {
  write("Demo.app/Sub/a", "in a folder");
  write("Demo.app/b", "at the top");
  peer_->refuse = [](const Seen& s) -> std::optional<uint64_t> {
    if (static_cast<AfcOpcode>(s.op) == AfcOpcode::FileOpen && s.header_payload.ends_with("/b")) return 10;
    return std::nullopt;
  };
  auto staged = upload();
  ASSERT_FALSE(staged);
  EXPECT_EQ(afc_error_of(staged.error()), AfcError::PermDenied);
  for (const Seen& s : peer_->seen) {
    if (static_cast<AfcOpcode>(s.op) == AfcOpcode::Write) {
      EXPECT_NE(s.payload, "at the top");
    }
  }
  EXPECT_TRUE(peer_->open.empty());
}

}  // namespace
}  // namespace ostrel::services::afc
