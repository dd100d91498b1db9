// The upload's exchanges with the phone's file service, against a scripted
// peer on a socket pair that takes one request at a time and counts every
// request that reached it before the reply to the one ahead of it was out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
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
};

// A file service that keeps what it is sent: folders, files by name, and the
// open descriptors. `refuse` may answer a request with an error status.
struct Peer {
  explicit Peer(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::vector<Seen> seen;
  // Requests sent before the previous reply was whole (their indexes in seen).
  std::vector<size_t> early;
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

  // Whether the client has sent anything that is not yet taken.
  bool more_waiting(const std::string& in) {
    boost::system::error_code ec;
    return !in.empty() || socket.available(ec) > 0;
  }

  asio::awaitable<void> serve() {
    std::string in;
    std::string buf(1 << 16, '\0');
    for (;;) {
      // Gather one whole request.
      AfcPacketHeader h{};
      for (;;) {
        if (in.size() >= kHeaderSize) {
          // Read as a phone reads a request (RemovePathAndContents is 34,
          // outside the reply codes decode_header takes).
          const char* p = in.data();
          h = AfcPacketHeader{read_le64(p), read_le64(p + 8), read_le64(p + 16), read_le64(p + 24), read_le64(p + 32)};
          EXPECT_EQ(h.magic, kAfcMagic);
          EXPECT_GE(h.header_payload_len, kHeaderSize);
          EXPECT_GE(h.entire_len, h.header_payload_len);
          if (h.magic != kAfcMagic || h.header_payload_len < kHeaderSize || h.entire_len < h.header_payload_len)
            co_return;
          if (in.size() >= h.entire_len) break;
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
        if (ec) co_return;
        in.append(buf.data(), n);
      }
      Seen r{h.operation, h.packet_num, in.substr(kHeaderSize, h.header_payload_len - kHeaderSize),
             in.substr(h.header_payload_len, h.entire_len - h.header_payload_len)};
      in.erase(0, h.entire_len);
      const std::string out = answer(r);
      seen.push_back(std::move(r));
      // Until the reply's last byte is written the client cannot have read
      // it, so anything it sent by then was sent ahead of the reply.
      bool ahead = false;
      const size_t step = dribble ? 1 : out.size();
      for (size_t i = 0; i < out.size(); i += step) {
        ahead = ahead || more_waiting(in);
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out.data() + i, step), kTuple);
        if (wec) co_return;
      }
      if (ahead) early.push_back(seen.size());
    }
  }
};

// Checks that every file is opened, written only through its own
// descriptor and closed before anything else is asked.
void expect_one_file_at_a_time(const std::vector<Seen>& seen) {
  std::optional<std::string> open_fd;  // the descriptor a FileOpen reply gave, by its bytes
  uint64_t next_fd = 3;
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto op = static_cast<AfcOpcode>(seen[i].op);
    SCOPED_TRACE("request " + std::to_string(i));
    if (op == AfcOpcode::Write || op == AfcOpcode::FileClose) {
      ASSERT_TRUE(open_fd);
      EXPECT_EQ(seen[i].header_payload, *open_fd);
      if (op == AfcOpcode::FileClose) open_fd.reset();
    } else {
      EXPECT_FALSE(open_fd) << "a request while a file was open";
      if (op == AfcOpcode::FileOpen) open_fd = le64(next_fd++);
    }
  }
}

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

TEST_F(AfcUpload, EachRequestIsAnsweredBeforeTheNextGoesOut) {
  const int files = 6;
  for (int i = 0; i < files; ++i) write("Demo.app/f" + std::to_string(i), std::string(100 + i, char('a' + i)));
  write("Demo.app/empty", "");
  write("Demo.app/Sub/inner", "in a folder");
  // Three pieces, each piece's payload written apart from its header.
  const std::string big = std::string(2 * 1048576, 'x') + std::string(524288, 'y');
  write("Demo.app/Sub/big", big);
  const uint64_t total = big.size() + 11 + 100 * files + 15;
  for (bool dribble : {false, true}) {
    SCOPED_TRACE(dribble ? "replies a byte at a time" : "replies at once");
    peer_->dribble = dribble;
    peer_->seen.clear();
    peer_->next_fd = 3;
    std::vector<double> progress;
    auto staged = upload(&progress);
    ASSERT_TRUE(staged) << debug_text(staged.error());
    EXPECT_EQ(*staged, "PublicStaging/Demo.app");
    EXPECT_TRUE(peer_->early.empty()) << "first sent ahead of a reply: request " << peer_->early.front();
    for (int i = 0; i < files; ++i)
      EXPECT_EQ(peer_->files["PublicStaging/Demo.app/f" + std::to_string(i)], std::string(100 + i, char('a' + i)));
    EXPECT_EQ(peer_->files.count("PublicStaging/Demo.app/empty"), 1u);
    EXPECT_EQ(peer_->files["PublicStaging/Demo.app/Sub/inner"], "in a folder");
    EXPECT_TRUE(peer_->files["PublicStaging/Demo.app/Sub/big"] == big);
    EXPECT_TRUE(peer_->open.empty()) << "every file closed";
    expect_one_file_at_a_time(peer_->seen);
    // The removal, two folders, and per file an opening, its pieces and a close.
    const size_t writes = files + 1 + 3;
    EXPECT_EQ(peer_->seen.size(), 1 + 2 + (files + 3) * 2 + writes);
    // Packet numbers count up in the order the requests went out.
    for (size_t i = 1; i < peer_->seen.size(); ++i) EXPECT_EQ(peer_->seen[i].num, peer_->seen[i - 1].num + 1);
    ASSERT_EQ(progress.size(), writes);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // Each step is one acknowledged piece.
    double before = 0;
    for (double f : progress) {
      const auto piece = std::llround((f - before) * double(total));
      EXPECT_TRUE(piece == 1048576 || piece == 524288 || piece == 11 || (piece >= 100 && piece < 100 + files))
          << piece;
      before = f;
    }
    EXPECT_TRUE(client_->connection().has_stream());
  }
  // A long reply after all that is read whole, past the client's own buffer.
  peer_->listing = std::string(40000, 'n') + std::string(1, '\0') + "second";
  auto listed = run(client_->list_dir("PublicStaging"));
  ASSERT_TRUE(listed) << debug_text(listed.error());
  EXPECT_EQ(*listed, (std::vector<std::string>{std::string(40000, 'n'), "second"}));
  EXPECT_TRUE(peer_->early.empty());
}

TEST_F(AfcUpload, ARefusedWriteEndsTheUploadAtOnceLeavingTheFileOpen) {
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
  // Nothing is asked after the refused Write: the file stays open on the
  // phone and its dropped descriptor says so.
  EXPECT_NE(stderr_text.find("dropped without being closed"), std::string::npos) << stderr_text;
  const std::vector<AfcOpcode> seen = ops();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], AfcOpcode::FileOpen);
  EXPECT_EQ(seen.back(), AfcOpcode::Write);
  EXPECT_EQ(peer_->open.size(), 1u);
  EXPECT_TRUE(peer_->early.empty());
  // No reply is left on its way: the connection serves the next request.
  EXPECT_TRUE(client_->connection().has_stream());
  auto made = run(client_->make_dir("PublicStaging/After"));
  EXPECT_TRUE(made) << debug_text(made.error());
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
  ASSERT_FALSE(peer_->seen.empty());
  EXPECT_EQ(static_cast<AfcOpcode>(peer_->seen.back().op), AfcOpcode::FileOpen);
  EXPECT_TRUE(peer_->seen.back().header_payload.ends_with("/b"));
  EXPECT_TRUE(peer_->open.empty());
  EXPECT_TRUE(peer_->early.empty());
}

// A folder whose path is too long to open: the folders above it can be
// listed (each through its own handle), it cannot. The long names are
// shortened again at the end so that the folder can be removed by path.
class DeepFolders {
 public:
  DeepFolders(const fs::path& top, size_t max_path) : top_(top) {
    fs::create_directories(top_);
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    size_t len = top_.string().size();
    while (fd >= 0 && len < max_path) {
      const std::string name(200, char('a' + names_.size() % 26));
      if (::mkdirat(fd, name.c_str(), 0700) != 0) break;
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
      names_.push_back(name);
      len += 1 + name.size();
    }
    if (fd >= 0) ::close(fd);
    ok_ = len >= max_path;
  }
  ~DeepFolders() {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string& name : names_) {
      if (fd < 0) break;
      (void)::renameat(fd, name.c_str(), fd, "d");
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }
  size_t levels() const { return names_.size(); }

 private:
  fs::path top_;
  std::vector<std::string> names_;
  bool ok_ = false;
};

TEST_F(AfcUpload, ASubfolderThatCannotBeListedFailsTheUploadWhereItStands) {
  const fs::path app = dir_ / "Demo.app";
  DeepFolders deep(app, PATH_MAX);
  ASSERT_TRUE(deep.ok());
  uint64_t sent = 0;
  auto done = run(upload_directory_tree(*client_, app, "PublicStaging/Demo.app", 1, sent, {}));
  ASSERT_FALSE(done);
  EXPECT_NE(debug_text(done.error()).find(std::strerror(ENAMETOOLONG)), std::string::npos)
      << debug_text(done.error());
  // The folders above it were made, one by one, each once listed; the one
  // that could not be listed was not.
  EXPECT_EQ(peer_->folders.size(), deep.levels());
  EXPECT_EQ(ops(), std::vector<AfcOpcode>(deep.levels(), AfcOpcode::MakeDir));
  EXPECT_TRUE(peer_->early.empty());
}

}  // namespace
}  // namespace ostrel::services::afc
