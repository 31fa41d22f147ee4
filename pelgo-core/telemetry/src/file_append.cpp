/*
 * Opens append-mode files and writes lines to them, turning write failures into text; write_line
 * sets error only when it returns false.
 */
#include "file_append.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace telemetry::file_append {

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r may return a fixed string and leave buf unused, so its result is read, not buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

int open_for_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

bool write_line(int fd, std::string& line, std::string& error) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return false;
    }
    if (n == 0) {
      error = "failed to write whole buffer";
      return false;
    }
    // After 60 of 100 bytes, the next call starts at byte 60 with 40 left.
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace telemetry::file_append
