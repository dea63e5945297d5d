#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace vornik::pre_processor::files {
namespace {

// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// glibc's strerror_r comes in two flavours; both overloads turn its result
// into the text.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) { return result; }

std::unexpected<Error> io_error(std::string text) { return make_error(ErrorKind::Io, std::move(text)); }
std::unexpected<Error> errno_error(int errnum) { return io_error(os_error_text(errnum)); }

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting close's own error (errno) as false.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Writes all of `bytes`, retrying interrupted and partial writes.
Result<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // Linux moves at most about 2 GiB per call.
    const std::size_t chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
    const ssize_t n = ::write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return io_error("failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path that writing through `path` reaches: symbolic links are followed,
// relative ones against the directory of the link. A dangling link resolves to
// the file it names, which will be created.
Result<std::string> follow_links(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return errno_error(errno);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed under us; read again
    }
    path = (!target.empty() && target.front() == '/') ? target : directory_of(path) + "/" + target;
  }
  return errno_error(ELOOP);
}

std::string temporary_name(const std::string& target) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%016llx%llx.tmp", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed)));
  return directory_of(target) + "/." + name_of(target) + suffix;
}

Result<void> write_in_place(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return errno_error(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (!fd.close()) return errno_error(errno);
  return {};
}

}  // namespace

std::string os_error_text(int errnum) {
  char buffer[256] = {};
  const char* text = error_text(::strerror_r(errnum, buffer, sizeof buffer), buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Result<std::string> read_file(const std::string& path) {
  if (has_nul(path)) return io_error("file name contained an unexpected NUL byte");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno);
  struct stat st;
  std::size_t expected = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // One byte more than the size, so a file read whole is recognised by a read
  // of 0 without growing the buffer.
  std::string content(expected + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

Result<void> replace_file(const std::string& path, std::string_view bytes) {
  if (has_nul(path)) return io_error("file name contained an unexpected NUL byte");
  auto resolved = follow_links(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::string& target = *resolved;

  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return errno_error(EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) return write_in_place(target, bytes);

  const std::string temporary = temporary_name(target);
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    const int err = errno;
    // A writable file in a directory we may not add to is still writable.
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) return write_in_place(target, bytes);
    return errno_error(err);
  }
  auto fail = [&](int err) {
    ::unlink(temporary.c_str());
    return errno_error(err);
  };
  if (exists) {
    // Keep the old file's permissions; its owner too where we are allowed to.
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail(errno);
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return fail(errno);
  if (!fd.close()) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace vornik::pre_processor::files
