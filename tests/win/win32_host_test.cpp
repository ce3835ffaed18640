// The Windows host's own parts: the command tail as typed, DOS files on the
// system's file system (case-insensitive names, "\" paths, a rewrite put in
// place by one move or not at all, or in place where the move is refused;
// stale temporaries removed), and pauses that never end early.
#include "host/win32_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "host/dos_files.h"
#include "host/win32_interrupt.h"
#include "os/win32_text.h"
#include "os/win32_time.h"

namespace tavo {
namespace {

// The blank between the program's name and its arguments belongs to the tail, so the three spaces
// before /R and the tab before /D come back untouched. A quoted name runs to its closing quote,
// which is why the space in "Program Files" does not end it, and a name with nothing after it
// gives an empty tail.
TEST(Win32Host, TheTailIsTheCommandLineAfterTheProgramsName) {
  struct Case {
    const wchar_t* line;
    const wchar_t* tail;
  };
  const Case cases[] = {
      {L"tavo /?", L" /?"},
      {L"\"C:\\Program Files\\tavo\\tavo.exe\" rom.bin /2716", L" rom.bin /2716"},
      {L"tavo.exe   /R", L"   /R"},
      {L"tavo", L""},
      {L"\"tavo.exe\"", L""},
      {L"C:\\tools\\tavo.exe\t/D", L"\t/D"},
  };
  for (const Case& c : cases) EXPECT_EQ(tailOfCommandLine(c.line), c.tail) << utf8FromWide(c.line);
}

// The count is of words, not options: an option and its separate value are two, so --json, its
// quoted path and --watch make 3, while --json="a b.json" is one because quoted blanks do not
// split a word. What is left keeps its leading blank, and a count of 0 returns the tail whole.
TEST(Win32Host, TheProgramsOwnWordsAreNotPartOfTheTail) {
  struct Case {
    const wchar_t* tail;
    size_t words;
    const wchar_t* rest;
  };
  const Case cases[] = {
      {L" --watch ROM27 /27256 /2", 1, L" ROM27 /27256 /2"},
      {L"\t--watch\t/R", 1, L"\t/R"},
      {L" --json \"C:\\My Files\\run.json\" --watch rom", 3, L" rom"},
      {L" --json=\"a b.json\" x", 1, L" x"},
      // An odd run of backslashes makes the quote a plain character; an even one does not.
      {L" --json a\\\"b c", 2, L" c"},
      {L" --json \"a\\\\\" b", 2, L" b"},
      {L" --ports", 1, L""},
      {L" rom /2716", 0, L" rom /2716"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tailAfterWords(c.tail, c.words), c.rest) << utf8FromWide(c.tail);
  }
}

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, base), 0u);
    // Process id and tick count keep runs apart. Two tests within one tick can get the same name,
    // which works because TearDown removes the directory before the next SetUp.
    dir_ = utf8FromWide(base) + "tavo-files-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetTickCount64());
    ASSERT_TRUE(::CreateDirectoryW(wideFromUtf8(dir_).c_str(), nullptr));
  }
  // The order matters: DeleteFileW refuses a read-only file, so the attribute is cleared first,
  // and RemoveDirectoryW takes only an empty directory, so files go before directories. Calls on
  // names a test never made simply fail, and their results are ignored.
  void TearDown() override {
    ::SetFileAttributesW(wideFromUtf8(path("RO.SET")).c_str(), FILE_ATTRIBUTE_NORMAL);
    for (const std::string& name : entries()) ::DeleteFileW(wideFromUtf8(path(name)).c_str());
    ::RemoveDirectoryW(wideFromUtf8(path("SUB")).c_str());
    ::RemoveDirectoryW(wideFromUtf8(path(".tavo-Dir123")).c_str());
    ::RemoveDirectoryW(wideFromUtf8(dir_).c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  // The stream is a temporary, closed at the end of the statement, so the bytes are on the file
  // before the next call opens it. Binary mode keeps line ends from being translated.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string; only entries() tells a missing file
  // from an empty one.
  std::string contents(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileW(wideFromUtf8(dir_ + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = utf8FromWide(found.cFileName);
      // Directories other than SUB are listed too, so a test can check that .tavo-Dir123 survived.
      if (name != "." && name != ".." && name != "SUB") names.push_back(name);
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    // Byte order makes the expected lists independent of the file system's: ".tavo-" names, then
    // "TAVO.SET", then "x.tavo-".
    std::sort(names.begin(), names.end());
    return names;
  }
  // Last written an hour before the run began.
  void hourAgo(const std::string& name) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened this way, and .tavo-Dir123
    // is one.
    HANDLE h = ::CreateFileW(wideFromUtf8(path(name)).c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{};
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    // FILETIME counts units of 100 ns, 10,000,000 to the second, so an hour is 36,000,000,000
    // units. That exceeds 32 bits, hence the 64-bit constant and the union that joins both halves.
    t.QuadPart -= 3600ull * 10'000'000;
    const FILETIME then{t.LowPart, t.HighPart};
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &then)) << name;
    ::CloseHandle(h);
  }
  // The span only views the string. A temporary made from a literal lasts through the prepare call
  // it is passed to, no longer.
  static std::span<const uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }
  // The write of a created file as the settings are written: prepared, then
  // committed; the first failure or Ok.
  FileResult write(FileHandle h, const std::string& text) {
    const FileResult prepared = files_.prepare(h, bytes(text));
    return prepared == FileResult::Ok ? files_.commit(h) : prepared;
  }

  std::string dir_;
  DosFiles files_;
};

TEST_F(Win32Files, ARewriteReplacesTheFileAtTheCommitAndLeavesNoTemporary) {
  put("TAVO.SET", "old contents");
  FileHandle h = -1;
  // Created in lower case on purpose: the final listing expects "TAVO.SET", so the replaced file's
  // spelling must stay.
  ASSERT_EQ(files_.create(path("tavo.set"), h), FileResult::Ok);
  // Until the commit the old file stands, the temporary beside it.
  ASSERT_EQ(files_.prepare(h, bytes("new and more")), FileResult::Ok);
  EXPECT_EQ(contents("TAVO.SET"), "old contents");
  EXPECT_EQ(entries().size(), 2u);
  ASSERT_EQ(files_.commit(h), FileResult::Ok);
  EXPECT_EQ(contents("TAVO.SET"), "new and more");
  files_.close(h);
  EXPECT_EQ(contents("TAVO.SET"), "new and more");
  EXPECT_EQ(entries(), std::vector<std::string>{"TAVO.SET"});
}

// A program holding tavo.set open without sharing it for deletion refuses
// the move over it; the file is then written where it stands, the one it
// holds, and no temporary stays behind.
TEST_F(Win32Files, WhereTheMoveIsRefusedTheFileIsRewrittenInPlace) {
  // The old text is 24 bytes and the new one 21, so a rewrite in place that did not cut the file
  // would leave "ngs" at its end.
  put("TAVO.SET", "the old, longer settings");
  HANDLE held = ::CreateFileW(wideFromUtf8(path("TAVO.SET")).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  FileHandle h = -1;
  ASSERT_EQ(files_.create(path("TAVO.SET"), h), FileResult::Ok);
  EXPECT_EQ(write(h, "new settings and more"), FileResult::Ok);
  files_.close(h);
  EXPECT_EQ(contents("TAVO.SET"), "new settings and more");
  char seen[64] = {};
  DWORD n = 0;
  // This handle was opened before the rewrite and has read nothing, so it reads from offset 0; had
  // the file been replaced, it would still show the old text.
  EXPECT_TRUE(::ReadFile(held, seen, sizeof seen, &n, nullptr));
  EXPECT_EQ(std::string(seen, n), "new settings and more");  // the same file, not a new one
  ::CloseHandle(held);
  EXPECT_EQ(entries(), std::vector<std::string>{"TAVO.SET"});
}

// A temporary that a killed run left beside tavo.set goes at the next
// rewrite: only an ordinary file of that name, older than the run.
TEST_F(Win32Files, AStaleTemporaryIsRemovedByTheNextRewrite) {
  put("TAVO.SET", "old");
  // Just the first should go: "SHORT" has five characters after the dash, not six, and the third
  // name does not begin with ".tavo-".
  for (const char* name : {".tavo-AB3XY9", ".tavo-SHORT", "x.tavo-AB3XY9"}) {
    put(name, "left by a killed run");
    hourAgo(name);
  }
  // The name and age fit a stale temporary, so being a directory is all that spares it.
  ASSERT_TRUE(::CreateDirectoryW(wideFromUtf8(path(".tavo-Dir123")).c_str(), nullptr));
  hourAgo(".tavo-Dir123");
  put(".tavo-YOUNG1", "another run's, made after this run started");
  FileHandle h = -1;
  ASSERT_EQ(files_.create(path("TAVO.SET"), h), FileResult::Ok);
  ASSERT_EQ(write(h, "new"), FileResult::Ok);
  files_.close(h);
  EXPECT_EQ(contents("TAVO.SET"), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{".tavo-Dir123", ".tavo-SHORT", ".tavo-YOUNG1",
                                                 "TAVO.SET", "x.tavo-AB3XY9"}));
}

TEST_F(Win32Files, ACreatedFileNeverWrittenLeavesTheOldOne) {
  put("TAVO.SET", "old");
  FileHandle h = -1;
  ASSERT_EQ(files_.create(path("TAVO.SET"), h), FileResult::Ok);
  files_.close(h);
  EXPECT_EQ(contents("TAVO.SET"), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"TAVO.SET"});
}

TEST_F(Win32Files, NamesAreFoundWhateverTheirCaseAndWithBackslashes) {
  ASSERT_TRUE(::CreateDirectoryW(wideFromUtf8(path("SUB")).c_str(), nullptr));
  std::ofstream(path("SUB\\ROM.BIN"), std::ios::binary) << "12345";
  FileHandle h = -1;
  // The name ends at the NUL, so "ignored" must not count. The NUL is added as a counted string
  // because a plain literal would be cut there.
  ASSERT_EQ(files_.open(path("sub\\rom.bin") + std::string(1, '\0') + "ignored", h),
            FileResult::Ok);
  uint32_t size = 0;
  ASSERT_EQ(files_.seekEnd(h, size), FileResult::Ok);
  EXPECT_EQ(size, 5u);
  files_.close(h);
  ::DeleteFileW(wideFromUtf8(path("SUB\\ROM.BIN")).c_str());
}

TEST_F(Win32Files, RefusalsAreToldApart) {
  put("RO.SET", "x");
  ASSERT_TRUE(::SetFileAttributesW(wideFromUtf8(path("RO.SET")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::CreateDirectoryW(wideFromUtf8(path("SUB")).c_str(), nullptr));
  FileHandle h = -1;
  EXPECT_EQ(files_.open(path("MISSING.BIN"), h), FileResult::NotFound);
  EXPECT_EQ(files_.open(path("NODIR\\ROM.BIN"), h), FileResult::NotFound);
  EXPECT_EQ(files_.open(path("RO.SET"), h), FileResult::ReadOnly);
  EXPECT_EQ(files_.open(path("SUB"), h), FileResult::Refused);
  // A read-only file opens with its own result, ReadOnly, but creating over it is refused outright
  // and its contents stay.
  EXPECT_EQ(files_.create(path("RO.SET"), h), FileResult::Refused);
  EXPECT_EQ(files_.create(path("SUB"), h), FileResult::Refused);
  EXPECT_EQ(contents("RO.SET"), "x");
}

TEST(Win32Interrupt, EachControlEventStopsWithItsSignalsStatus) {
  struct Case {
    DWORD event;
    int signal;
  };
  // The last row, 7, matches none of the named events and must give 0, no signal.
  const Case cases[] = {
      {CTRL_C_EVENT, 2},       {CTRL_BREAK_EVENT, 2},     {CTRL_CLOSE_EVENT, 1},
      {CTRL_LOGOFF_EVENT, 15}, {CTRL_SHUTDOWN_EVENT, 15}, {7, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(stopSignalFor(c.event), c.signal) << c.event;
}

TEST(Win32Time, ASleepNeverEndsEarly) {
  for (uint64_t us : {50u, 300u, 1'000u, 2'500u, 16'000u, 40'000u}) {
    for (int i = 0; i < 5; ++i) {
      // The deadline is absolute, in nanoseconds: 50 us adds 50,000. Only earliness is checked, as
      // lateness depends on the scheduler.
      const uint64_t until = win32MonotonicNs() + us * 1000;
      win32SleepUntilNs(until);
      EXPECT_GE(win32MonotonicNs(), until) << us << " us";
    }
  }
}

TEST(Win32Time, AStopEndsASleepWithinASlice) {
  const uint64_t start = win32MonotonicNs();
  int asked = 0;
  // The stop answers true at its third call, so the ten-second sleep must ask repeatedly while
  // waiting and return in under one second.
  win32SleepUntilNs(start + 10'000'000'000ull, [&asked] { return ++asked > 2; });
  EXPECT_LT(win32MonotonicNs() - start, 1'000'000'000u);
}

}  // namespace
}  // namespace tavo
