/*
 * Exercises AtomicFileWriter, FileReader and the postcard file helpers against a real folder made
 * fresh for each test. Each test builds files with standard streams, runs the writer or reader,
 * then checks the content, the permission bits and the folder listing, which shows whether a
 * temporary file was left behind. Failures are forced in three ways: a file size limit, a folder
 * made read-only inside a forked child, and paths that cannot be created.
 */
#include "util/file_io.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "util/postcard.h"

namespace varnok {
namespace {

/// A fresh folder per test, removed with everything in it.
class FileTest : public testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; a null result
  // stops the test before dir_ is ever used.
  void SetUp() override {
    char tmpl[] = "/tmp/varnok-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The shell removes the folder with everything in it, so tests need not delete what they create;
  // the quotes keep the path as one argument.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static void put(const std::string& file, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, so the content is on
    // disk before the next line runs.
    std::ofstream(file, std::ios::binary) << content;
  }
  static std::string get(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing file yields an empty string, because the stream fails at once and the iterators
    // compare equal.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  /// The names in the folder, to see that no temporary file is left behind.
  [[nodiscard]] std::set<std::string> entries() const {
    std::set<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    // readdir returns null at the end of the listing, which ends the loop.
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") {
        out.insert(name);
      }
    }
    ::closedir(d);
    return out;
  }

  std::string dir_;
};

void write_text(AtomicFileWriter& f, const std::string& text) {
  f.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST_F(FileTest, CommitReplacesTheTargetAndLeavesNothingElse) {
  // The old content is longer than the new, so any tail left by an in-place overwrite would show
  // in the final check.
  put(path("out"), "old content that is longer");
  {
    AtomicFileWriter f(path("out"));
    write_text(f, "new");
    // Until commit, every byte goes to the temporary file.
    EXPECT_EQ(get(path("out")), "old content that is longer");  // untouched until the commit
    EXPECT_NE(f.temp_path(), path("out"));
    f.commit();
  }
  EXPECT_EQ(get(path("out")), "new");
  // After the rename only the target remains; the temporary name is gone.
  EXPECT_EQ(entries(), (std::set<std::string>{"out"}));
}

TEST_F(FileTest, AnAbandonedWriteLeavesTheTargetAndRemovesTheTemporary) {
  put(path("out"), "keep me");
  try {
    AtomicFileWriter f(path("out"));
    write_text(f, "half");
    // Unwinding runs the writer's destructor without a commit, which discards the temporary file.
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get(path("out")), "keep me");
  EXPECT_EQ(entries(), (std::set<std::string>{"out"}));

  {
    // Destroyed without commit: a target that did not exist before must not be created.
    AtomicFileWriter f(path("fresh"));
    write_text(f, "x");
  }
  EXPECT_TRUE(entries().count("fresh") == 0) << "an uncommitted new file must not appear";
}

/// Limits the size of files this process may write, so writes past it fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ is ignored so that a write past the limit returns EFBIG instead of killing the test
    // process.
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit changes; the hard limit is kept, so the destructor can restore the old
    // value without privilege.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

TEST_F(FileTest, AFailedWriteKeepsTheOldFile) {
  put(path("out"), "previous");
  {
    AtomicFileWriter f(path("out"));
    // The limit is declared after the writer, so it is lifted before the writer's destructor
    // discards the temporary file.
    const FileSizeLimit limit(1000);
    // With a 1000-byte limit, write_all gets a short write up to the limit and then EFBIG on its
    // next call.
    const std::string big(5000, 'z');
    try {
      write_text(f, big);
      ADD_FAILURE() << "the write should fail past the size limit";
    } catch (const FileWriteError& e) {
      EXPECT_EQ(e.os_errno(), EFBIG);
    }
  }
  EXPECT_EQ(get(path("out")), "previous");
  EXPECT_EQ(entries(), (std::set<std::string>{"out"}));
}

TEST_F(FileTest, PostcardFileWriteFailuresKeepTheOldFile) {
  put(path("out"), "previous");
  {
    const FileSizeLimit limit(1000);
    try {
      write_postcard_file(path("out"), [](PostcardWriter& w) {
        for (int i = 0; i < 5000; ++i) {
          // Each value takes six varint bytes, so 5000 of them pass the 1000-byte limit when a
          // full buffer is drained to the file.
          w.write_u64(1'000'000'000'000ULL);
        }
      });
      ADD_FAILURE() << "expected a write failure";
    } catch (const DataError& e) {
      // The expected text is drain's BUFFER_FULL message with the sink's system reason appended.
      EXPECT_EQ(std::string(e.what()),
                "Failed to write postcard data: The serialize buffer is full: " + os_reason(EFBIG));
    }
  }
  try {
    write_postcard_file(path("out"), [](PostcardWriter& w) {
      w.write_u8(1);
      // An encoding failure after some bytes are buffered must still leave the old file as it was.
      throw PostcardError("refused value");
    });
    ADD_FAILURE() << "expected an encoding failure";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Failed to write postcard data: refused value");
  }
  EXPECT_EQ(get(path("out")), "previous");
  EXPECT_EQ(entries(), (std::set<std::string>{"out"}));
}

TEST_F(FileTest, TargetsThatCannotBeCreated) {
  ::mkdir(path("folder").c_str(), 0777);
  put(path("plain"), "x");
  const struct {
    std::string target;
    int os_errno;
  } cases[] = {
      {path("folder"), EISDIR},
      {path("missing/out"), ENOENT},
      {path("plain/out"), ENOTDIR},
  };
  for (const auto& c : cases) {
    try {
      AtomicFileWriter f(c.target);
      ADD_FAILURE() << c.target << " should not be creatable";
    } catch (const FileError& e) {
      EXPECT_EQ(e.os_errno(), c.os_errno);
      EXPECT_EQ(std::string(e.what()), "Failed to create file: " + os_reason(c.os_errno));
    }
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"folder", "plain"}));
  // Pins the format of os_reason, which the other expected messages are built on.
  EXPECT_EQ(os_reason(ENOENT), "No such file or directory (os error 2)");
}

TEST_F(FileTest, ReadOnlyTargetIsRefusedAndKept) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permission bits do not bind the superuser";
  }
  put(path("ro"), "locked");
  ::chmod(path("ro").c_str(), 0444);
  // The probe open without truncation fails, so the content stays as it was.
  EXPECT_THROW(AtomicFileWriter{path("ro")}, FileError);
  EXPECT_EQ(get(path("ro")), "locked");
}

/// Runs `body` in a child process that cannot create files in `folder` (made read-only, and the
/// child gives up the superuser's rights, which ignore permission bits); the child's exit status.
template <class F>
int in_child_denied_folder(const std::string& folder, F&& body) {
  ::chmod(folder.c_str(), 0555);
  // Forking keeps the chmod-protected work and the dropped user id away from the test process; the
  // child leaves through _exit, so the test framework's teardown does not run in the copy.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) {
      ::_exit(90);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(folder.c_str(), 0755);
  // A child that did not exit normally, for example one killed by a signal, gives 99, which none
  // of the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(FileTest, AFolderThatRefusesNewFilesLeavesAWritableTargetUntouched) {
  // The target is writable by anyone, but its folder takes no temporary file: writing in place
  // could lose the old content, so the writer refuses and names the folder.
  put(path("out"), "previous content");
  ::chmod(path("out").c_str(), 0666);
  ::chmod(dir_.c_str(), 0755);
  // The lambda's return value becomes the child's exit status: 0 when the refusal names the
  // folder, 1 when the constructor succeeded, 2 for any other error.
  const int status = in_child_denied_folder(dir_, [&] {
    try {
      AtomicFileWriter f(path("out"));
      return 1;
    } catch (const FileError& e) {
      const std::string text = e.what();
      // rfind with position 0 is a starts-with check.
      const bool named = text.rfind("Failed to create file: " + os_reason(EACCES), 0) == 0 &&
                         text.find("the folder " + dir_ + " refuses new files") != std::string::npos;
      return named && e.os_errno() == EACCES ? 0 : 2;
    }
  });
  EXPECT_EQ(status, 0) << "1: the write was accepted, 2: another error";
  EXPECT_EQ(get(path("out")), "previous content");
  EXPECT_EQ(entries(), (std::set<std::string>{"out"}));
}

TEST_F(FileTest, PermissionBitsMatchWhatTruncationWouldGive) {
  // umask returns the previous mask, which is restored below so that other tests see their own.
  const mode_t mask = ::umask(022);
  {
    AtomicFileWriter f(path("new"));
    f.commit();
  }
  put(path("old"), "x");
  ::chmod(path("old").c_str(), 0640);
  {
    AtomicFileWriter f(path("old"));
    f.commit();
  }
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  // The writer opens with 0666 and the mask 022 removes group and other write bits: 0666 & ~022 =
  // 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(path("old").c_str(), &st), 0);
  // An existing file keeps its own bits through the writer's fchmod, not the mask's 0644.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileTest, LinksAndDevicesAreWrittenThrough) {
  put(path("real"), "old");
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  {
    AtomicFileWriter f(path("link"));
    write_text(f, "via link");
    f.commit();
  }
  struct stat st{};
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  // The link survives because the writer resolves it and renames over "real", not over "link".
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(get(path("real")), "via link");
  EXPECT_EQ(entries(), (std::set<std::string>{"link", "real"}));

  // A dangling link is written through too: the file appears where it points.
  ASSERT_EQ(::symlink("absent", path("dangling").c_str()), 0);
  {
    // stat fails on the dangling link and realpath cannot resolve it, so readlink gives "absent",
    // which is joined to the link's folder; lstat then finds nothing there, and that path becomes
    // the target.
    AtomicFileWriter f(path("dangling"));
    write_text(f, "created");
    f.commit();
  }
  ASSERT_EQ(::lstat(path("dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(get(path("absent")), "created");

  // A device cannot be replaced by a rename; it is written in place and stays a device.
  {
    // /dev/null is a character device, so the writer opens it directly with truncation, and commit
    // accepts the fsync errors a device may give.
    AtomicFileWriter f("/dev/null");
    write_text(f, "discarded");
    f.commit();
  }
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileTest, PostcardFilesRoundTripAndReportReadFailures) {
  write_postcard_file(path("data"), [](PostcardWriter& w) {
    w.write_u64(300);
    w.write_str("cx");
  });
  // The file holds only the encoded values, with nothing written before or after them.
  EXPECT_EQ(get(path("data")), std::string("\xac\x02\x02"
                                           "cx"));
  const auto read = [](PostcardReader& r) {
    const std::uint64_t n = r.read_u64();
    return std::to_string(n) + std::string(r.read_str());
  };
  EXPECT_EQ(read_postcard_file(path("data"), read), "300cx");

  // The file stops before the text it announces is complete, so the reader runs out of bytes.
  put(path("short"),
      "\xac\x02\x05"
      "cx");
  try {
    read_postcard_file(path("short"), read);
    ADD_FAILURE();
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Failed to read postcard data: Hit the end of buffer, expected more data");
  }
  // A folder opens but cannot be read: a read failure is the end of the data.
  try {
    // Reading the opened folder fails, and refill turns that FileReadError into the end-of-data
    // PostcardError.
    read_postcard_file(dir_, read);
    ADD_FAILURE();
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Failed to read postcard data: Hit the end of buffer, expected more data");
  }
  try {
    // The open fails in FileReader's constructor, so the error arrives as FileError, not as
    // DataError.
    read_postcard_file(path("absent"), read);
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace varnok
