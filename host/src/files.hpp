// File helpers shared by the commands, with the error texts the panel sees.
#pragma once

#include <string>

#include "result.hpp"

namespace ramparo {

inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kShortWrite = "failed to write whole buffer";
// A file read as text that is a FIFO, a device or a socket.
inline constexpr const char* kNotRegular = "not a regular file";

// The system's description of `err` followed by " (os error N)".
std::string io_error_text(int err);

// Opens a regular file for reading without ever blocking (a FIFO or a device
// is refused, "not a regular file"; a directory is EISDIR's text). The
// descriptor, or the error text.
Result<int> open_regular_for_reading(const std::string& path);

// Reads the whole file, as many bytes as its size when opened; fails with the
// I/O error text, or "not a regular file" for anything but a regular file.
Result<std::string> read_file(const std::string& path);

// Reads the whole file and checks that it is UTF-8 text.
Result<std::string> read_text_file(const std::string& path);

// Writes all of `data` to `fd`, repeating interrupted and partial writes.
// Returns 0 or an errno value (EIO standing for a write that took no byte).
int write_all(int fd, const char* data, size_t size);

}  // namespace ramparo
