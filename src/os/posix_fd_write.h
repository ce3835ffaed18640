// Whole writes to a file descriptor: the terminal, the transcript, a note on
// standard error and the files the run rewrites all go out this way.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "os/replace_file.h"

namespace tavo {

// Writes every byte, going on after a signal, a short write or a full
// non-blocking descriptor. False at the first error; the bytes before it may
// have gone out.
bool writeAll(int fd, const char* data, size_t size);
bool writeAll(int fd, std::string_view text);

// writeUnlessStopped (replace_file.h) is writeAll that gives up once
// `stopped` says so while the descriptor takes nothing: a terminal held by
// XOFF, or a FIFO whose reader does not read, never delays the end of a run
// that a signal asked to stop. A descriptor that takes bytes (an ordinary
// file) is written to the end all the same.

}  // namespace tavo
