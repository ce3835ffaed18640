// The Windows file watch on the system's own ReadDirectoryChangesW (under
// wine, which keeps it with inotify): each way a build changes the image
// is seen, what only reads it or touches its neighbours is not, a folder on
// the way that is missing or made again is followed, and a COM port (looked
// up by name, never opened) counts once it is back. Ctrl-C, which wine
// delivers only from outside the process, ends the wait in the end-to-end
// test (win_e2e_test.py).
#include "host/win32_file_watch.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/win32_text.h"

namespace tavo {
namespace {

// Long enough for any change to be reported on a loaded machine.
constexpr int kChangeMs = 10'000;
// How long a change that should not count is given to show up.
constexpr int kQuietMs = 500;

class Win32Watch : public ::testing::Test {
 public:
  void SetUp() override {
    wchar_t base[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, base), 0u);
    dir_ = utf8FromWide(base) + "tavo-watch-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetTickCount64());
    ASSERT_TRUE(::CreateDirectoryW(wideFromUtf8(dir_).c_str(), nullptr));
    root_ = dir_;
  }
  void TearDown() override {
    ::SetCurrentDirectoryW(wideFromUtf8(dir_ + "\\..").c_str());
    removeTree(dir_);
  }

 public:
  std::string path(const std::string& name) const { return root_ + "\\" + name; }
  // A fresh folder for the next case, made the current directory, as the
  // program runs where its image is; path() names files in it.
  void enter(int index) {
    root_ = dir_ + "\\case" + std::to_string(index);
    ASSERT_TRUE(::CreateDirectoryW(wideFromUtf8(root_).c_str(), nullptr)) << root_;
    ASSERT_TRUE(::SetCurrentDirectoryW(wideFromUtf8(root_).c_str()));
  }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << name;
  }
  // Written where it stands: the file keeps its identity.
  void writeInPlace(const std::string& name) {
    HANDLE h = ::CreateFileW(wideFromUtf8(path(name)).c_str(), GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(h, "new!", 4, &written, nullptr));
    ::CloseHandle(h);
  }
  void read(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(bytes.empty());
  }
  void moveOver(const std::string& from, const std::string& to) {
    ASSERT_TRUE(::MoveFileExW(wideFromUtf8(path(from)).c_str(), wideFromUtf8(path(to)).c_str(),
                              MOVEFILE_REPLACE_EXISTING));
  }
  void makeDirectory(const std::string& name) {
    ASSERT_TRUE(::CreateDirectoryW(wideFromUtf8(path(name)).c_str(), nullptr)) << name;
  }
  void removeTree(const std::string& at) {
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileW(wideFromUtf8(at + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = utf8FromWide(found.cFileName);
        if (name == "." || name == "..") continue;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          removeTree(at + "\\" + name);
        } else {
          ::DeleteFileW(wideFromUtf8(at + "\\" + name).c_str());
        }
      } while (::FindNextFileW(h, &found));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(wideFromUtf8(at).c_str());
  }
  // `name` as the run names it: from the current directory.
  void watch(Win32FileWatch& w, const std::string& name, WatchFor what = WatchFor::Contents) {
    std::string why;
    ASSERT_TRUE(w.watchFile(name, what, why)) << why;
  }

  std::string dir_;
  std::string root_;
};

struct Case {
  const char* what;
  std::vector<std::string> before;  // files (and "name\\" folders) there when the watch starts
  const char* watched;
  std::function<void(Win32Watch&)> change;  // what is done to it
};

class Win32WatchCases : public Win32Watch {
 protected:
  void prepare(const Case& c) {
    for (const std::string& name : c.before) {
      if (name.ends_with("\\")) {
        makeDirectory(name.substr(0, name.size() - 1));
      } else {
        put(name, "old image");
      }
    }
  }
};

TEST_F(Win32WatchCases, EveryWayABuildChangesTheImageIsAChange) {
  const Case cases[] = {
      {"a write in place",
       {"rom.bin"},
       "rom.bin",
       [](Win32Watch& t) { t.writeInPlace("rom.bin"); }},
      {"a new file renamed over it",
       {"rom.bin"},
       "rom.bin",
       [](Win32Watch& t) {
         t.put("rom.tmp", "new image");
         t.moveOver("rom.tmp", "rom.bin");
       }},
      {"a new file", {}, "rom.bin", [](Win32Watch& t) { t.put("rom.bin", "new image"); }},
      {"written in another case",
       {"ROM.BIN"},
       "rom.bin",
       [](Win32Watch& t) { t.put("Rom.Bin", "new image"); }},
      {"a missing folder that appears with it",
       {},
       "out\\deeper\\rom.bin",
       [](Win32Watch& t) {
         t.makeDirectory("out");
         t.makeDirectory("out\\deeper");
         t.put("out\\deeper\\rom.bin", "new image");
       }},
      {"its folder removed and made again",
       {"out\\", "out\\rom.bin"},
       "out\\rom.bin",
       [](Win32Watch& t) {
         // No step waits for the watch: it holds no folder a build removes.
         t.removeTree(t.path("out"));
         t.makeDirectory("out");
         t.put("out\\rom.bin", "new image");
       }},
      {"its folder renamed into place",
       {"out\\", "out\\rom.bin", "new\\", "new\\rom.bin"},
       "out\\rom.bin",
       [](Win32Watch& t) {
         t.removeTree(t.path("out"));
         ASSERT_TRUE(
             ::MoveFileW(wideFromUtf8(t.path("new")).c_str(), wideFromUtf8(t.path("out")).c_str()));
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enter(index++);
    prepare(c);
    Win32FileWatch w;
    watch(w, c.watched);
    c.change(*this);
    EXPECT_EQ(w.wait(kChangeMs), WatchWait::Changed);
  }
}

TEST_F(Win32WatchCases, WhatOnlyReadsTheImageOrTouchesItsNeighboursIsNoChange) {
  const Case cases[] = {
      {"the image read", {"rom.bin"}, "rom.bin", [](Win32Watch& t) { t.read("rom.bin"); }},
      {"another file written",
       {"rom.bin"},
       "rom.bin",
       [](Win32Watch& t) { t.put("tavo.set", "settings"); }},
      {"an empty folder on the way",
       {},
       "out\\rom.bin",
       [](Win32Watch& t) { t.makeDirectory("out"); }},
      {"the image removed",
       {"rom.bin"},
       "rom.bin",
       [](Win32Watch& t) { ASSERT_TRUE(::DeleteFileW(wideFromUtf8(t.path("rom.bin")).c_str())); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enter(index++);
    prepare(c);
    Win32FileWatch w;
    watch(w, c.watched);
    c.change(*this);
    EXPECT_EQ(w.wait(kQuietMs), WatchWait::Quiet);
  }
}

TEST_F(Win32Watch, AnImageOutsideTheCurrentDirectoryIsWatchedFromItsWay) {
  enter(0);
  const std::string elsewhere = dir_ + "\\elsewhere";
  ASSERT_TRUE(::CreateDirectoryW(wideFromUtf8(elsewhere).c_str(), nullptr));
  Win32FileWatch w;
  watch(w, elsewhere + "\\out\\rom.bin");
  ASSERT_TRUE(::CreateDirectoryW(wideFromUtf8(elsewhere + "\\out").c_str(), nullptr));
  EXPECT_EQ(w.wait(kQuietMs), WatchWait::Quiet);  // an empty folder alone
  std::ofstream(elsewhere + "\\out\\rom.bin", std::ios::binary) << "new image";
  EXPECT_EQ(w.wait(kChangeMs), WatchWait::Changed);
  HANDLE h = ::CreateFileW(wideFromUtf8(elsewhere + "\\out\\rom.bin").c_str(), GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, "new!", 4, &written, nullptr));
  ::CloseHandle(h);
  EXPECT_EQ(w.wait(kChangeMs), WatchWait::Changed);
}

TEST_F(Win32Watch, AChangeBeforeTheWaitIsKeptForIt) {
  enter(0);
  put("rom.bin", "old image");
  Win32FileWatch w;
  watch(w, "rom.bin");
  writeInPlace("rom.bin");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(w.wait(kChangeMs), WatchWait::Changed);
  // Taken once: nothing more happened.
  EXPECT_EQ(w.wait(kQuietMs), WatchWait::Quiet);
}

TEST_F(Win32Watch, MoreChangesThanTheBufferHoldsCountAsAChange) {
  enter(0);
  put("rom.bin", "old image");
  // Room for about one change: a burst of others overflows it.
  Win32FileWatch w({}, 64);
  watch(w, "rom.bin");
  for (int i = 0; i < 200; ++i) put("other" + std::to_string(i) + ".o", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(w.wait(kChangeMs), WatchWait::Changed);
}

TEST_F(Win32Watch, AFolderThatCannotBeWatchedIsRefusedWithTheReason) {
  // A drive letter the system does not have.
  const DWORD drives = ::GetLogicalDrives();
  char letter = 0;
  for (char c = 'Q'; c <= 'Y' && letter == 0; ++c) {
    if ((drives & (1u << (c - 'A'))) == 0) letter = c;
  }
  ASSERT_NE(letter, 0) << "every drive letter from Q to Y is in use";
  Win32FileWatch w;
  std::string why;
  EXPECT_FALSE(w.watchFile(std::string(1, letter) + ":\\out\\rom.bin", WatchFor::Contents, why));
  EXPECT_TRUE(why.starts_with(std::string("cannot watch ") + letter + ":\\: ")) << why;
}

TEST(Win32WatchComPorts, AComPortIsKnownByItsNameAlone) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"COM3", L"COM3"},
      {L"com12", L"COM12"},
      {L"\\\\.\\COM256", L"COM256"},
      {L"\\\\?\\com7", L"COM7"},
      {L"COM0", L""},
      {L"COM257", L""},
      {L"COM03", L""},
      {L"COM3.bin", L""},
      {L"C:\\COM3", L""},
      {L"COMX", L""},
      {L"", L""},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(Win32FileWatch::comPortName(path), name) << utf8FromWide(path);
  }
}

TEST(Win32WatchComPorts, AComPortThatComesBackIsAChangeAndOneThatStaysIsNot) {
  std::atomic<bool> there{false};
  std::atomic<int> looks{0};
  Win32FileWatch w([&](const std::wstring& name) {
    EXPECT_EQ(name, L"COM7");
    ++looks;
    return there.load();
  });
  std::string why;
  ASSERT_TRUE(w.watchFile("\\\\.\\COM7", WatchFor::Appearance, why)) << why;
  EXPECT_EQ(w.wait(Win32FileWatch::kComPollMs + kQuietMs), WatchWait::Quiet);
  std::thread plug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    there = true;
  });
  EXPECT_EQ(w.wait(kChangeMs), WatchWait::Changed);
  plug.join();
  // There, and there still: no change.
  EXPECT_EQ(w.wait(Win32FileWatch::kComPollMs + kQuietMs), WatchWait::Quiet);
  EXPECT_GE(looks.load(), 3);
}

}  // namespace
}  // namespace tavo
