#include "host/posix_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "host/cp437.h"
#include "host/interrupt.h"
#include "host/note_text.h"
#include "host/posix_fd_write.h"
#include "host/terminal_screen.h"

namespace tavo {

namespace {

// What DOS hands over at most: the 127 bytes at PSP 0x81 less the CR.
constexpr size_t kTailLimit = 126;

// A row of the live screen that never reaches the last column, whose
// wrapping terminals handle differently.
constexpr size_t kRowText = TextScreen::kColumns - 1;
constexpr size_t kNoteIndent = 6;  // under the text after "tavo: "

// Both descriptors lead to the same terminal.
bool sameTerminal(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &first) == 0 &&
         ::fstat(b, &second) == 0 && first.st_rdev == second.st_rdev;
}

// A note as screen rows within the row's width, broken after the last space
// that fits; the rows after the first stand under the note's text.
std::vector<std::string> noteRows(std::string_view note) {
  std::vector<std::string> rows;
  std::string lead;
  while (lead.size() + note.size() > kRowText) {
    const size_t room = kRowText - lead.size();
    size_t cut = note.rfind(' ', room);
    if (cut == std::string_view::npos || cut == 0) cut = room;
    rows.push_back(lead + std::string(note.substr(0, cut)));
    note.remove_prefix(cut);
    while (!note.empty() && note.front() == ' ') note.remove_prefix(1);
    lead.assign(kNoteIndent, ' ');
  }
  rows.push_back(lead + std::string(note));
  return rows;
}

std::string linesOf(const std::vector<std::string>& notes) {
  std::string text;
  for (const std::string& note : notes) text += note + "\n";
  return text;
}

}  // namespace

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

PosixHost::PosixHost(std::vector<std::string> args, int outputFd, int errorFd)
    : PosixHost(std::move(args), outputFd, errorFd, PosixHostOptions{}) {}

PosixHost::PosixHost(std::vector<std::string> args, int outputFd, int errorFd,
                     PosixHostOptions options)
    : args_(std::move(args)), outputFd_(outputFd), errorFd_(errorFd) {
  // The status is the job's. A reader that has gone (`tavo | head`) or a
  // closed terminal makes a write of the screen or a note fail, and that
  // write is dropped; the run goes on.
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__linux__)
  // The pauses on the wire are timed by sleeps; Linux lets a sleep run 50 us
  // late by default, twice per pause (drain, then the pause itself).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif

  bool terminal = options.output == PosixHostOptions::Output::Terminal;
  if (options.output == PosixHostOptions::Output::Automatic) terminal = ::isatty(outputFd_) == 1;
  if (!terminal) return;

  if (terminalTooNarrow(outputFd_)) {
    // The rows are shown whole when the run ends.
    writeAll(errorFd_, "tavo: 80 columns needed, the screen is shown at the end\n");
    return;
  }
  renderer_ = std::make_unique<TerminalRenderer>(outputFd_);
  errorOnScreen_ = sameTerminal(outputFd_, errorFd_);
  screen_.setObserver(renderer_.get());
  installStopHandler();
}

PosixHost::~PosixHost() {
  files_.closeAll();
  finish();
}

std::string PosixHost::commandTail() {
  std::string tail;
  for (const std::string& arg : args_) {
    tail += ' ';
    tail += arg;
  }
  if (tail.size() > kTailLimit) tail.resize(kTailLimit);
  return tail;
}

void PosixHost::printText(std::string_view text) {
  screen_.printText(text);
}

void PosixHost::printChar(uint8_t glyph) {
  screen_.putGlyph(glyph);
}

void PosixHost::printCounted(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) screen_.putGlyph(b);
}

CursorPos PosixHost::getCursor() {
  return screen_.cursor();
}

void PosixHost::setCursor(CursorPos pos) {
  const bool wasParked = screen_.parked();
  screen_.setCursor(pos);
  // A parked cursor ends a step of the display (a progress tick): show it.
  if (renderer_ && screen_.parked() && !wasParked) {
    renderer_->flush();
    stopIfAsked();
  }
}

// Between two steps of the run the terminal is in a known state.
void PosixHost::stopIfAsked() {
  if (!renderer_ || finished_ || !stopRequested()) return;
  renderer_->suspend();
  stopProcess();
  renderer_->resume(screen_);
}

namespace {

// How long before a pause's end its sleep stops and the clock is watched
// instead: a little more than a wake-up's usual lateness, so that the pause
// ends within microseconds of its length and not tens of them later.
constexpr int64_t kWatchNs = 100'000;

int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

timespec asTimespec(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ts;
}

}  // namespace

void PosixHost::waitMicroseconds(uint32_t microseconds) {
  if (renderer_) renderer_->flush();  // the screen is current during the pause
  stopIfAsked();
  if (pendingSignal() != 0) return;

  const int64_t deadline = monotonicNs() + int64_t{microseconds} * 1000;
  // An absolute time to wake: a signal that interrupts the sleep does not
  // make the pause longer or shorter when the sleep resumes.
  const timespec wake = asTimespec(deadline - kWatchNs);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    if (pendingSignal() != 0) return;
  }
  while (monotonicNs() < deadline) {
    if (pendingSignal() != 0) return;
    stopIfAsked();
  }
}

FileResult PosixHost::openFile(std::string_view name, FileHandle& handle) {
  return files_.open(name, handle);
}

FileResult PosixHost::openFileToRead(std::string_view name, FileHandle& handle) {
  return files_.openToRead(name, handle);
}

bool PosixHost::fileExists(std::string_view name) {
  return files_.exists(name);
}

FileResult PosixHost::createFile(std::string_view name, FileHandle& handle) {
  return files_.create(name, handle);
}

FileResult PosixHost::readFile(FileHandle handle, std::span<uint8_t> bytes, size_t& count) {
  return files_.read(handle, bytes, count);
}

FileResult PosixHost::writeFile(FileHandle handle, std::span<const uint8_t> bytes) {
  return files_.write(handle, bytes);
}

FileResult PosixHost::seekEnd(FileHandle handle, uint32_t& size) {
  return files_.seekEnd(handle, size);
}

void PosixHost::closeFile(FileHandle handle) {
  files_.close(handle);
}

int PosixHost::endRun(RunExit how) {
  // A run that did its job says so even when a signal came at its very end:
  // its download is in the emulator and tavo.set is written. Any other end
  // with a signal pending tells the shell and make that the run was stopped.
  const int signal = pendingSignal();
  switch (how) {
    case RunExit::Done:
      return 0;
    case RunExit::Failed:
      return signal != 0 ? 128 + signal : 1;
    case RunExit::Interrupted:
      return 128 + (signal != 0 ? signal : SIGINT);
  }
  return 1;
}

void PosixHost::note(std::string_view line) {
  reportDiagnostic(line);
}

bool PosixHost::writeOutput(std::string_view text) {
  if (writeAll(outputFd_, text)) return true;
  reportDiagnostic(std::string("standard output could not be written: ") + std::strerror(errno));
  return false;
}

void PosixHost::reportDiagnostic(std::string_view line) {
  std::string text = "tavo: " + escapeControls(line);
  if (renderer_ && !finished_) {
    deferredNotes_.push_back(std::move(text));
  } else {
    writeAll(errorFd_, text + "\n");
  }
}

void PosixHost::beginLoad() {
  if (!renderer_) {
    screen_ = TextScreen{};
    return;
  }
  const std::string blank(TextScreen::kColumns - 1, ' ');
  for (size_t row = 0; row < loadRows_ && row < TextScreen::kRows; ++row) {
    screen_.setCursor(CursorPos{static_cast<uint8_t>(row), 0});
    screen_.printText(blank);
  }
  screen_.setCursor(CursorPos{0, 0});
}

std::vector<std::string> PosixHost::endLoad() {
  std::vector<std::string> rows = screen_.writtenRows();
  if (!renderer_) return rows;
  size_t used = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].empty()) used = i + 1;
  }
  loadRows_ = used;
  return rows;
}

void PosixHost::statusLine(std::string_view text) {
  if (!renderer_) {
    // The load's line stands for its screen.
    screen_ = TextScreen{};
    writeAll(outputFd_, std::string(text) + "\n");
    return;
  }
  std::string line(text.substr(0, TextScreen::kColumns - 1));
  line.resize(TextScreen::kColumns - 1, ' ');
  const size_t row = std::min<size_t>(loadRows_, TextScreen::kRows - 1);
  screen_.setCursor(CursorPos{static_cast<uint8_t>(row), 0});
  screen_.printText(line);
  loadRows_ = row + 1;
  showLoadNotes();
  // Idle, the cursor is out of sight and the terminal shows everything.
  screen_.setCursor(kParkedCursor);
  renderer_->flush();
}

// The load's notes below its status line, so that a watch shows why a load
// failed while it waits; the next load's beginLoad() clears them with the
// load's rows. Notes for which the screen has no rows left wait for the end.
void PosixHost::showLoadNotes() {
  if (!errorOnScreen_) {
    writeAll(errorFd_, linesOf(deferredNotes_));
    deferredNotes_.clear();
    return;
  }
  size_t next = 0;
  for (; next < deferredNotes_.size(); ++next) {
    const std::vector<std::string> rows = noteRows(utf8ToCp437(deferredNotes_[next]));
    if (loadRows_ + rows.size() > TextScreen::kRows) break;
    for (const std::string& row : rows) {
      screen_.setCursor(CursorPos{static_cast<uint8_t>(loadRows_++), 0});
      screen_.printText(row);
    }
  }
  deferredNotes_.erase(deferredNotes_.begin(), deferredNotes_.begin() + static_cast<long>(next));
  notesAtEnd_ += linesOf(deferredNotes_);
  deferredNotes_.clear();
}

void PosixHost::finish() {
  if (finished_) return;
  finished_ = true;
  if (renderer_) {
    removeStopHandler();
    renderer_->finish();
    screen_.setObserver(nullptr);
    // Standard error may be the terminal, stopped as the screen was.
    writeUnlessStopped(errorFd_, notesAtEnd_ + linesOf(deferredNotes_),
                       [] { return pendingSignal() != 0; });
    return;
  }
  writeAll(outputFd_, transcriptText(screen_));
}

}  // namespace tavo
