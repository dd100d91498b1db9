#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vz/fs.hpp"

namespace fs = std::filesystem;

namespace {
fs::path temp_dir() {
  char tmpl[] = "/tmp/vz-fs-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

// Temporary files of writes left in `dir` (planted links are not counted).
size_t temp_files(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos && !e.is_symlink()) ++n;
  return n;
}
}  // namespace

TEST(AtomicWrite, ReplacesWholeFileWithModeAndRefusesLinkedTemp) {
  auto dir = temp_dir();
  auto f = dir / "w.json";
  ASSERT_TRUE(vz::write_file_atomic(f, "one", {.mode = 0600, .exact_mode = true}));
  ASSERT_TRUE(vz::write_file_atomic(f, "two", {.mode = 0600, .exact_mode = true}));
  EXPECT_EQ(*vz::read_file(f), "two");
  struct stat st {};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(temp_files(dir), 0u);
  // A link planted at a temporary name is not written through: each write
  // makes a new file of its own.
  fs::create_symlink(dir / "elsewhere", dir / "w.json.tmp");
  EXPECT_TRUE(vz::write_file_atomic(f, "three"));
  EXPECT_EQ(*vz::read_file(f), "three");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(vz::read_file(dir / "missing").error().kind<vz::FsError>(), vz::FsError::NotFound);
  fs::remove_all(dir);
}

TEST(AtomicWrite, KilledWriterLeavesOldOrNewNeverTorn) {
  auto dir = temp_dir();
  auto f = dir / "state.json";
  std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(vz::write_file_atomic(f, a));
  for (int round = 0; round < 30; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) {
        (void)vz::write_file_atomic(f, b, {.durable = false});
        (void)vz::write_file_atomic(f, a, {.durable = false});
      }
    }
    ::usleep(1000 + round * 300);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto now = vz::read_file(f);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == a || *now == b) << "torn file of " << now->size() << " bytes";
  }
  fs::remove_all(dir);
}

// A whole-file read returns every byte whatever size the file claims: as
// many as it says, more (a pipe, a kernel file that says 0) or fewer (a
// kernel file that says a page).
TEST(WholeFileRead, EveryByteWhateverTheSizeSays) {
  auto dir = temp_dir();
  auto pattern = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
  };
  for (size_t n : {size_t(0), size_t(1), size_t(2048), size_t(65535), size_t(65536), size_t(65537),
                   (size_t(3) << 20) + 5}) {
    SCOPED_TRACE(n);
    const std::string bytes = pattern(n);
    std::ofstream(dir / "f", std::ios::binary).write(bytes.data(), std::streamsize(n));
    auto got = vz::read_file(dir / "f");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == bytes) << got->size();
  }

  // A pipe says 0 bytes and brings many times a read's worth.
  const std::string piped = pattern(700001);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(dir / "pipe", std::ios::binary).write(piped.data(), std::streamsize(piped.size())); });
  auto got = vz::read_file(dir / "pipe");
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == piped) << got->size();

  for (const char* kernel_file : {"/proc/self/cmdline", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(kernel_file);
    std::ifstream in(kernel_file, std::ios::binary);
    if (!in) continue;
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto read = vz::read_file(kernel_file);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, want);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(PrivateDir, OwnerOnlyFromCreationAndAfter) {
  auto dir = temp_dir();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(vz::create_private_dir(dir / "a" / "b"));
  EXPECT_EQ(mode(dir / "a" / "b"), 0700u);
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(vz::create_private_dir(dir / "open"));
  EXPECT_EQ(mode(dir / "open"), 0700u);
  std::FILE* f = std::fopen((dir / "file").c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(vz::create_private_dir(dir / "file"));
  fs::remove_all(dir);
}

// Writers of one file (threads here, processes alike) never share a
// temporary file: every write succeeds whole, and none is left behind.
TEST(AtomicWrite, ConcurrentWritersEachUseTheirOwnTemporaryFile) {
  auto dir = temp_dir();
  auto f = dir / "shared.json";
  std::vector<std::string> texts;
  for (char c : std::string("abcd")) texts.emplace_back(100000, c);
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const auto& text : texts)
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (!vz::write_file_atomic(f, text, {.durable = false})) ++failures;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto now = vz::read_file(f);
  ASSERT_TRUE(now);
  EXPECT_NE(std::find(texts.begin(), texts.end(), *now), texts.end()) << "torn file of " << now->size() << " bytes";
  EXPECT_EQ(temp_files(dir), 0u);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A write that fails after its temporary file was made removes it.
TEST(AtomicWrite, FailedWriteLeavesNoTemporaryFile) {
  auto dir = temp_dir();
  fs::create_directories(dir / "taken" / "inner");  // a folder that is not empty cannot be replaced
  EXPECT_FALSE(vz::write_file_atomic(dir / "taken", "x"));
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inner"));
  EXPECT_EQ(temp_files(dir), 0u);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A writer killed inside a write (here by the file size limit, as a full
// quota would stop it) leaves its temporary file; that file is found, and no
// other name beside it is taken for one.
TEST(AtomicWrite, LeftoversOfAKilledWriterAreFoundAndNothingElse) {
  auto dir = temp_dir();
  auto f = dir / "state.json";
  ASSERT_TRUE(vz::write_file_atomic(f, "old"));
  pid_t child = ::fork();
  if (child == 0) {
    rlimit none{0, 0}, small{1000, 1000};
    ::setrlimit(RLIMIT_CORE, &none);
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)vz::write_file_atomic(f, std::string(100000, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(*vz::read_file(f), "old");

  for (const char* plain : {"state.json.tmp-12-3", "state.json.tmp-", "state.json.tmp-12-", "state.json.tmp--3",
                            "state.json.tmp-1x-3", "state.json.tmp-12-3-4", "state.json.tmp-12-3.old", "state.json.tmp",
                            "state.json.bad-20261216T055556Z", "other.json.tmp-12-3", "xstate.json.tmp-12-3"})
    std::ofstream(dir / plain) << "x";
  fs::create_symlink(dir / "state.json", dir / "state.json.tmp-7-7");
  fs::create_directories(dir / "state.json.tmp-8-8");
  ::mkfifo((dir / "state.json.tmp-9-9").c_str(), 0600);

  auto left = vz::atomic_write_leftovers(f);
  ASSERT_EQ(left.size(), 2u);
  auto planted = std::find(left.begin(), left.end(), dir / "state.json.tmp-12-3");
  ASSERT_NE(planted, left.end());
  const fs::path& killed = left[planted == left.begin() ? 1 : 0];
  EXPECT_TRUE(killed.filename().string().starts_with("state.json.tmp-" + std::to_string(child) + "-")) << killed;
  EXPECT_EQ(vz::read_file(killed)->size(), 1000u);
  EXPECT_TRUE(vz::atomic_write_leftovers(dir / "missing" / "state.json").empty());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A state file is read only when it is a plain file of a sane size; anything
// else in its place answers at once (a FIFO never waits for a writer, a link
// to a device is never read).
TEST(StateFileRead, OnlyPlainFilesUnderTheLimit) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<vz::FsError> error;  // none: read
    size_t limit = vz::kStateFileLimit;
  };
  const Case cases[] = {
      {"plain file", [](const fs::path& p) { std::ofstream(p) << "12345"; }, std::nullopt},
      {"empty file", [](const fs::path& p) { std::ofstream(p) << ""; }, std::nullopt},
      {"missing", [](const fs::path&) {}, vz::FsError::NotFound},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, vz::FsError::NotRegular},
      {"link to a plain file",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".target") << "12345";
         fs::create_symlink(p.string() + ".target", p);
       },
       vz::FsError::NotRegular},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, vz::FsError::NotRegular},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, vz::FsError::NotRegular},
      {"one byte over the limit", [](const fs::path& p) { std::ofstream(p) << "123456"; }, vz::FsError::TooLarge, 5},
      {"at the limit", [](const fs::path& p) { std::ofstream(p) << "12345"; }, std::nullopt, 5},
      {"sparse file far over the default limit",
       [](const fs::path& p) {
         std::ofstream(p) << "x";
         fs::resize_file(p, 64u << 20);
       },
       vz::FsError::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = temp_dir();
    auto p = dir / "state.json";
    c.make(p);
    auto got = vz::read_state_file(p, c.limit);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind<vz::FsError>(), *c.error) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, vz::read_file(p).value_or("?"));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}
