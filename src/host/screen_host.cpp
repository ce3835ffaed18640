#include "host/screen_host.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "host/cp437.h"
#include "host/interrupt.h"
#include "host/note_text.h"

namespace tavo {

namespace {

// A row of the live screen that never reaches the last column, whose
// wrapping terminals handle differently.
constexpr size_t kRowText = TextScreen::kColumns - 1;
constexpr size_t kNoteIndent = 6;  // under the text after "tavo: "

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

// The subclass has finished the screen (close()); what is left is the files.
ScreenHost::~ScreenHost() = default;

void ScreenHost::goLive(std::unique_ptr<TerminalOutput> terminal, bool errorOnScreen) {
  terminal_ = std::move(terminal);
  errorOnScreen_ = errorOnScreen;
  renderer_ = std::make_unique<TerminalRenderer>(*terminal_);
  screen_.setObserver(renderer_.get());
}

void ScreenHost::close() {
  files_.closeAll();
  finish();
}

void ScreenHost::printText(std::string_view text) {
  screen_.printText(text);
}

void ScreenHost::printChar(uint8_t glyph) {
  screen_.putGlyph(glyph);
}

void ScreenHost::printCounted(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) screen_.putGlyph(b);
}

CursorPos ScreenHost::getCursor() {
  return screen_.cursor();
}

void ScreenHost::setCursor(CursorPos pos) {
  const bool wasParked = screen_.parked();
  screen_.setCursor(pos);
  // A parked cursor ends a step of the display (a progress tick): show it.
  if (renderer_ && screen_.parked() && !wasParked) {
    renderer_->flush();
    stopIfAsked();
  }
}

void ScreenHost::waitMicroseconds(uint32_t microseconds) {
  if (renderer_) renderer_->flush();  // the screen is current during the pause
  stopIfAsked();
  if (pendingSignal() != 0) return;
  pause(microseconds);
}

FileResult ScreenHost::openFile(std::string_view name, FileHandle& handle) {
  return files_.open(name, handle);
}

FileResult ScreenHost::openFileToRead(std::string_view name, FileHandle& handle) {
  return files_.openToRead(name, handle);
}

bool ScreenHost::fileExists(std::string_view name) {
  return files_.exists(name);
}

FileResult ScreenHost::createFile(std::string_view name, FileHandle& handle) {
  return files_.create(name, handle);
}

FileResult ScreenHost::readFile(FileHandle handle, std::span<uint8_t> bytes, size_t& count) {
  return files_.read(handle, bytes, count);
}

FileResult ScreenHost::prepareFile(FileHandle handle, std::span<const uint8_t> bytes) {
  return files_.prepare(handle, bytes);
}

FileResult ScreenHost::commitFile(FileHandle handle) {
  return files_.commit(handle);
}

FileResult ScreenHost::seekEnd(FileHandle handle, uint32_t& size) {
  return files_.seekEnd(handle, size);
}

void ScreenHost::closeFile(FileHandle handle) {
  files_.close(handle);
}

int ScreenHost::endRun(RunExit how) {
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

void ScreenHost::note(std::string_view line) {
  reportDiagnostic(line);
}

bool ScreenHost::writeOutput(std::string_view text) {
  if (outputHidden_) return true;
  if (write(Stream::Output, text)) return true;
  reportDiagnostic("standard output could not be written: " + lastWriteError());
  return false;
}

void ScreenHost::reportDiagnostic(std::string_view line) {
  std::string escaped = escapeControls(line);
  if (keepNotes_) notesTaken_.push_back(escaped);
  std::string text = "tavo: " + escaped;
  if (renderer_ && !finished_) {
    deferredNotes_.push_back(std::move(text));
  } else {
    write(Stream::Error, text + "\n");
  }
}

void ScreenHost::beginLoad() {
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

std::vector<std::string> ScreenHost::endLoad() {
  std::vector<std::string> rows = screen_.writtenRows();
  if (!renderer_) return rows;
  size_t used = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].empty()) used = i + 1;
  }
  loadRows_ = used;
  return rows;
}

void ScreenHost::statusLine(std::string_view text) {
  if (!renderer_) {
    // The load's line stands for its screen.
    screen_ = TextScreen{};
    if (!outputHidden_) write(Stream::Output, std::string(text) + "\n");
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
void ScreenHost::showLoadNotes() {
  if (!errorOnScreen_) {
    write(Stream::Error, linesOf(deferredNotes_));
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

void ScreenHost::finish() {
  if (finished_) return;
  finished_ = true;
  if (renderer_) {
    endLive();
    renderer_->finish();
    screen_.setObserver(nullptr);
    write(Stream::Error, notesAtEnd_ + linesOf(deferredNotes_));
    return;
  }
  if (!outputHidden_) write(Stream::Output, transcriptText(screen_));
}

}  // namespace tavo
