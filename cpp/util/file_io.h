// Files opened for one call: a replace-on-success writer and a plain reader, plus the exception types
// that the Python layer turns into OSError and ValueError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace varnok {

/// A file that cannot be created or opened. `what()` is the whole message, e.g.
/// "Failed to create file: No such file or directory (os error 2)". Raised in Python as OSError.
class FileError : public std::exception {
 public:
  FileError(std::string message, int os_errno) : message_(std::move(message)), errno_(os_errno) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }
  [[nodiscard]] int os_errno() const noexcept { return errno_; }

 private:
  std::string message_;
  int errno_;
};

/// Writing, flushing, closing or replacing an output file failed. `what()` is the system's reason.
/// Writers catch it and report their own message; one that escapes is raised in Python as OSError.
class FileWriteError : public std::exception {
 public:
  FileWriteError(std::string reason, int os_errno) : reason_(std::move(reason)), errno_(os_errno) {}
  [[nodiscard]] const char* what() const noexcept override { return reason_.c_str(); }
  [[nodiscard]] int os_errno() const noexcept { return errno_; }

 private:
  std::string reason_;
  int errno_;
};

/// Data that cannot be encoded or decoded, with the full message (e.g. "Failed to read postcard
/// data: ..."). Raised in Python as ValueError.
class DataError : public std::exception {
 public:
  explicit DataError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// The system's description of an error number: "No such file or directory (os error 2)".
[[nodiscard]] std::string os_reason(int os_errno);

/// Where a buffered writer sends its bytes. A failure throws.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const std::uint8_t* data, std::size_t size) = 0;
};

/// Where a buffered reader takes its bytes from: up to `size` bytes, 0 only at the end. A failure throws.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(std::uint8_t* data, std::size_t size) = 0;
};

/// Writes a file so that a failure never damages what was there before: the bytes go to a new
/// temporary file beside the target, and only `commit` (everything written, synced and closed)
/// renames it over the target. Destroying an uncommitted writer removes the temporary file.
///
/// Targets that are not regular files (a terminal, a pipe, /dev/null) cannot be replaced by a
/// rename; they are opened and written directly, as truncation would.
class AtomicFileWriter final : public ByteSink {
 public:
  /// Checks that the target could be written and creates the temporary file, with the permission
  /// bits the target would get (its own when it exists, else 0666 less the creation mask).
  /// Throws FileError "Failed to create file: {reason}"; when the target exists but its folder
  /// refuses the temporary file, the message goes on to name the folder and the target is left
  /// untouched (writing in place could lose it).
  explicit AtomicFileWriter(std::string target);
  ~AtomicFileWriter() override;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  /// Writes all bytes; throws FileWriteError.
  void write(const std::uint8_t* data, std::size_t size) override;
  /// Syncs, closes and renames over the target; throws FileWriteError, after which the target is
  /// untouched and the temporary file gone.
  void commit();

  /// The path written to before the commit (the target itself when written directly).
  [[nodiscard]] const std::string& temp_path() const { return temp_; }

 private:
  void discard() noexcept;

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool direct_ = false;
  bool committed_ = false;
};

/// A read from an open file failed (e.g. the path names a directory). Decoders treat it as the end
/// of the data.
class FileReadError : public std::exception {
 public:
  explicit FileReadError(std::string reason) : reason_(std::move(reason)) {}
  [[nodiscard]] const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

/// A file opened for reading; throws FileError "Failed to open file: {reason}" when it cannot be.
class FileReader final : public ByteSource {
 public:
  explicit FileReader(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  /// Reads up to `size` bytes, retrying on interruption. A read error throws FileReadError.
  std::size_t read(std::uint8_t* data, std::size_t size) override;

 private:
  int fd_ = -1;
};

}  // namespace varnok
