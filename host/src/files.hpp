// File helpers shared by the commands, with the error texts the panel sees.
#pragma once

#include <string>

#include "result.hpp"

namespace ramparo {

inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kShortWrite = "failed to write whole buffer";

// The system's description of `err` followed by " (os error N)".
std::string io_error_text(int err);

// Reads the whole file; fails with the I/O error text.
Result<std::string> read_file(const std::string& path);

// Reads the whole file and checks that it is UTF-8 text.
Result<std::string> read_text_file(const std::string& path);

// Writes all of `data` to `fd`, repeating interrupted and partial writes.
// Returns 0 or an errno value (EIO standing for a write that took no byte).
int write_all(int fd, const char* data, size_t size);

}  // namespace ramparo
