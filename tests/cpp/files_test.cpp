/*
 * Tests read_file and replace_file against a real filesystem inside a fresh temporary directory
 * per test. The fixture creates that directory with mkdtemp, deletes it in TearDown and offers
 * helpers to read, write, list and stat files there; listing after a test shows whether a
 * temporary file was left behind. Cases cover errors carrying the system's text, whole reads of
 * ordinary and /proc files, file modes, symbolic links, a write stopped by the file-size limit, a
 * device target and concurrent replaces.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace vornik::pre_processor::files {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer with a unique suffix and creates the directory, so
    // pattern then holds the real path.
    std::string pattern = (fs::temp_directory_path() / "vornik-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  // Names in the directory, so a leftover temporary file shows.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(Files, ReadErrorsCarryTheSystemText) {
  // A directory with a file-like name makes the read fail with EISDIR.
  fs::create_directory(path("x.json"));
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {path("missing.zarc"), "No such file or directory (os error 2)"},
      {path("x.json"), "Is a directory (os error 21)"},
      {path("missing/inner.zarc"), "No such file or directory (os error 2)"},
      {path("a") + std::string(1, '\0') + "b", "file name contained an unexpected NUL byte"},
  };
  // Messages take the form "system text (os error N)"; a name with an embedded NUL gets its own
  // message, and every failure has the Io kind.
  for (const auto& c : cases) {
    auto got = read_file(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().kind, ErrorKind::Io);
    EXPECT_EQ(got.error().message, c.text) << c.path;
  }
}

TEST_F(Files, ReadsWholeFilesOfAnySizeAndFilesWithoutASize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{3} << 20}) {
    std::string content(size, '\0');
    // The byte pattern changes with position and starts with a NUL, so a read that stops at a NUL
    // or drops a block shows as a mismatch; 3 << 20 is 3 MiB.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + (i >> 9));
    put(path("f"), content);
    auto got = read_file(path("f"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, content) << size;
  }
  // /proc files report size 0 but have content.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST_F(Files, ReplaceCreatesWithTheCreationMaskAndReplacesWholly) {
  // With mask 027 a new file gets 0666 & ~027 = 0640; the mask is restored right away so later
  // steps and tests see the old one.
  const mode_t old_mask = ::umask(027);
  ASSERT_TRUE(replace_file(path("m.json"), "a long first content").has_value());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(path("m.json")), 0640u);
  // Shorter and then empty content must leave nothing of the longer earlier content behind.
  ASSERT_TRUE(replace_file(path("m.json"), "short").has_value());
  EXPECT_EQ(slurp(path("m.json")), "short");
  ASSERT_TRUE(replace_file(path("m.json"), "").has_value());
  EXPECT_EQ(slurp(path("m.json")), "");
  // Only the target remains, so no temporary file survived the three replaces.
  EXPECT_EQ(entries(), std::vector<std::string>{"m.json"});
}

TEST_F(Files, ReplaceKeepsTheModeOfAnExistingFile) {
  put(path("m.zarc"), "old");
  // The 0604 mode of the existing file must survive the replace.
  ASSERT_EQ(::chmod(path("m.zarc").c_str(), 0604), 0);
  ASSERT_TRUE(replace_file(path("m.zarc"), "new").has_value());
  EXPECT_EQ(mode_of(path("m.zarc")), 0604u);
  EXPECT_EQ(slurp(path("m.zarc")), "new");
}

TEST_F(Files, ReplaceWritesThroughSymbolicLinks) {
  fs::create_directory(path("real"));
  put(path("real/target.json"), "old");
  fs::create_symlink("real/target.json", path("relative.json"));
  // absolute.json points to relative.json, which points to real/target.json relative to the link's
  // own directory.
  fs::create_symlink(path("relative.json"), path("absolute.json"));  // a link to a link
  fs::create_symlink("real/new.json", path("dangling.json"));

  ASSERT_TRUE(replace_file(path("absolute.json"), "via two links").has_value());
  // Both links stay links, so the write lands on the final target instead of replacing a link.
  EXPECT_TRUE(fs::is_symlink(path("absolute.json")));
  EXPECT_TRUE(fs::is_symlink(path("relative.json")));
  EXPECT_EQ(slurp(path("real/target.json")), "via two links");

  // A dangling link makes the replace create the file it names.
  ASSERT_TRUE(replace_file(path("dangling.json"), "created").has_value());
  EXPECT_TRUE(fs::is_symlink(path("dangling.json")));
  EXPECT_EQ(slurp(path("real/new.json")), "created");

  // Two links naming each other make resolution fail with ELOOP.
  fs::create_symlink("loop-b", path("loop-a"));
  fs::create_symlink("loop-a", path("loop-b"));
  auto looped = replace_file(path("loop-a"), "x");
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().message, "Too many levels of symbolic links (os error 40)");
}

TEST_F(Files, ReplaceErrorsTouchNothing) {
  fs::create_directory(path("d.json"));
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {path("no/such/dir/m.json"), "No such file or directory (os error 2)"},
      {path("d.json"), "Is a directory (os error 21)"},
      {path("m") + std::string(1, '\0') + ".json", "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = replace_file(c.path, "content");
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().kind, ErrorKind::Io);
    EXPECT_EQ(got.error().message, c.text);
  }
  // After all three failures only the pre-made directory is present: no file and no temporary was
  // created.
  EXPECT_EQ(entries(), std::vector<std::string>{"d.json"});
}

TEST_F(Files, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string old_content(1000, 'o');
  put(path("m.json"), old_content);
  // Exceeding the file-size limit is EFBIG once the signal it raises is ignored
  // (as the Python interpreter ignores it).
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit limit, saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // 100000 bytes exceed the 4096-byte limit; the limit and handler are restored before any ASSERT
  // so a failed assertion cannot leave them in place.
  auto got = replace_file(path("m.json"), std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "File too large (os error 27)");
  EXPECT_EQ(slurp(path("m.json")), old_content);
  EXPECT_EQ(entries(), std::vector<std::string>{"m.json"});
}

TEST_F(Files, DeviceTargetsAreWrittenInPlace) {
  // /dev/null must still be a character device afterward, so the target was written rather than
  // swapped for a new file.
  ASSERT_TRUE(replace_file("/dev/null", "discarded").has_value());
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Files, ConcurrentReplacesEachPublishAWholeFile) {
  constexpr int kThreads = 8;
  std::vector<std::string> contents;
  // Each thread's content has its own length and fill byte, so the final file must equal exactly
  // one of them in full; a mix or a cut would match none.
  for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(20000 + t * 1000, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(replace_file(path("m.zarc"), contents[t]).has_value());
    });
  }
  for (auto& t : threads) t.join();
  const std::string final_content = slurp(path("m.zarc"));
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  // Eight threads of twenty replaces each must leave only the target, with no temporary left
  // behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"m.zarc"});
}

}  // namespace
}  // namespace vornik::pre_processor::files
