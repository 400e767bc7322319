#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/interrupt.h"

namespace varnok {

std::string os_reason(int os_errno) {
  char buf[256];
  // The GNU variant returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(os_errno, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(os_errno) + ")";
}

namespace {

[[noreturn]] void throw_create_error(int os_errno) {
  throw FileError("Failed to create file: " + os_reason(os_errno), os_errno);
}

/// The folder holding `path`.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

/// Follows symbolic links to the file a rename must replace, also when the last one dangles (the
/// file is then created where it points, as writing through the link would). A link to something
/// other than a regular file stays as given: such a target is written directly, through the link.
std::string resolve_link(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return path;
  }
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return path;  // e.g. /dev/stdout, whose final name may not even be a path
  }
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return current;
    }
    if (char* resolved = ::realpath(current.c_str(), nullptr)) {
      std::string out(resolved);
      std::free(resolved);
      return out;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n <= 0) {
      return current;
    }
    target.resize(static_cast<std::size_t>(n));
    current = target[0] == '/' ? target : folder_of(current) + "/" + target;
  }
  return current;  // a loop: opening it reports the error
}

/// A name in the target's folder that no other writer of this or another process picks.
std::string temp_candidate(const std::string& target, unsigned attempt) {
  static std::atomic<std::uint64_t> counter{0};
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::uint64_t tag = ticks * 0x9e3779b97f4a7c15ULL ^ (counter.fetch_add(1) << 20) ^ attempt;
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".tmp-%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(tag));
  return folder + "." + base + suffix;
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        poll_interrupt();  // a FIFO nobody reads blocks forever: a signal must be able to end it
        continue;
      }
      throw FileWriteError(os_reason(errno), errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string target) : target_(resolve_link(target)) {
  struct stat st{};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    throw_create_error(errno);  // e.g. a path through a regular file
  }
  if (exists) {
    if (S_ISDIR(st.st_mode)) {
      throw_create_error(EISDIR);
    }
    if (S_ISREG(st.st_mode)) {
      // Opening without truncation reports the same refusal the truncating open would (read-only
      // file, read-only file system) while leaving the content alone.
      const int probe = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (probe < 0) {
        throw_create_error(errno);
      }
      ::close(probe);
    } else {
      direct_ = true;
    }
  }
  if (!direct_) {
    const mode_t mode = exists ? (st.st_mode & 07777) : 0666;
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
      temp_ = temp_candidate(target_, attempt);
      // 0666 lets the creation mask apply as it would to the target itself.
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd_ >= 0 || errno != EEXIST) {
        break;
      }
    }
    if (fd_ < 0) {
      const int err = errno;
      temp_.clear();
      if (exists) {
        // Writing in place would truncate the previous file before the new one is whole, so a
        // failure (full disk, a kill) would lose both: refuse and leave the target as it is.
        throw FileError("Failed to create file: " + os_reason(err) + "; the folder " + folder_of(target_) +
                            " refuses new files, so " + target_ + " cannot be replaced safely and is left as it was",
                        err);
      }
      throw_create_error(err);
    } else if (exists) {
      ::fchmod(fd_, mode);  // best effort: a file we cannot chmod keeps the default bits
    }
  }
  if (direct_) {
    temp_ = target_;
    // Opening a FIFO waits for a reader; a signal ends the wait when the host asks to stop.
    while ((fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666)) < 0 &&
           errno == EINTR) {
      poll_interrupt();
    }
    if (fd_ < 0) {
      throw_create_error(errno);
    }
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!committed_) {
    discard();
  }
}

void AtomicFileWriter::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!direct_ && !temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

void AtomicFileWriter::write(const std::uint8_t* data, std::size_t size) {
  if (fd_ < 0) {
    throw FileWriteError(os_reason(EBADF), EBADF);
  }
  write_all(fd_, data, size);
}

void AtomicFileWriter::commit() {
  if (fd_ < 0) {
    throw FileWriteError(os_reason(EBADF), EBADF);
  }
  const auto fail = [this](int err) {
    discard();
    throw FileWriteError(os_reason(err), err);
  };
  // A pipe or terminal cannot be synced; everything else must reach the disk before the rename.
  if (::fsync(fd_) != 0 && !(direct_ && (errno == EINVAL || errno == EROFS))) {
    fail(errno);
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    fail(errno);
  }
  if (!direct_) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      fail(errno);
    }
    // Make the rename itself durable; a folder that cannot be synced does not undo the write.
    const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  committed_ = true;
}

FileReader::FileReader(const std::string& path) {
  while ((fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) < 0 && errno == EINTR) {
    poll_interrupt();  // a FIFO without a writer
  }
  if (fd_ < 0) {
    const int err = errno;
    throw FileError("Failed to open file: " + os_reason(err), err);
  }
}

FileReader::~FileReader() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::size_t FileReader::read(std::uint8_t* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      throw FileReadError(os_reason(errno));
    }
    poll_interrupt();
  }
}

}  // namespace varnok
