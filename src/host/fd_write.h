// Whole writes to a file descriptor: the terminal, the transcript, a note on
// standard error and the files the run rewrites all go out this way.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavo {

// Writes every byte, going on after a signal, a short write or a full
// non-blocking descriptor. False at the first error; the bytes before it may
// have gone out.
bool writeAll(int fd, const char* data, size_t size);
bool writeAll(int fd, std::string_view text);

}  // namespace tavo
