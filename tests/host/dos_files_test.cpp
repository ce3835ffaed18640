// The DOS-files machine over a file system in memory: the names refused
// before the file system is asked, and the life of a created file (the
// temporary made, prepared, renamed or rewritten where it stands, removed
// when never committed), step by step.
#include "host/dos_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/memory_file_system.h"

namespace tavo {
namespace {

// File times and the fake's clock count in nanoseconds; this is one second of them.
constexpr int64_t kSecond = 1'000'000'000;

// The span only borrows the string's storage. A literal passed in makes a temporary string that
// lives to the end of the full call expression, so the result may be handed straight to a call but
// not kept in a variable.
std::span<const uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Each test gets a fresh machine over an empty file system in memory. The machine owns the file
// system; fs_ is a borrowed pointer for setting faults and reading the log, and it dangles once
// files_ is reset.
class DosFilesMachine : public testing::Test {
 protected:
  DosFilesMachine() {
    auto memory = std::make_unique<MemoryFileSystem>();
    // A fixed clock of 1000 s, set before the machine gets the file system, so the ages of files
    // in the tests don't depend on the real time.
    memory->now = 1'000 * kSecond;
    // Taken before the move, which leaves memory null.
    fs_ = memory.get();
    files_ = std::make_unique<DosFiles>(std::move(memory));
  }

  MemoryFileSystem* fs_;
  std::unique_ptr<DosFiles> files_;
};

TEST_F(DosFilesMachine, ADeviceNameIsRefusedBeforeTheFileSystemIsAsked) {
  // Lower case, an extension and a directory in front don't hide a device. The last name needs its
  // length of 6 given: cut at the NUL it is AUX, though the whole string is not.
  const std::string names[] = {"CON", "nul.bin", "COM1.txt", "dir\\LPT9",
                               std::string("AUX\0.x", 6)};
  for (const std::string& name : names) {
    // The value -1 shows below that a refused call leaves the caller's handle untouched.
    FileHandle handle = -1;
    EXPECT_EQ(files_->open(name, handle), FileResult::DeviceName) << name;
    EXPECT_EQ(files_->openToRead(name, handle), FileResult::DeviceName) << name;
    EXPECT_EQ(files_->create(name, handle), FileResult::DeviceName) << name;
    EXPECT_FALSE(files_->exists(name)) << name;
    EXPECT_EQ(handle, -1) << name;
  }
  EXPECT_TRUE(fs_->log.empty());
}

TEST_F(DosFilesMachine, ANameReachesTheFileSystemCutAtItsFirstNul) {
  fs_->put("ROM.BIN", "rom");
  // The length 12 counts 7 characters, the NUL and 4 more; without it the string would end at the
  // NUL and there would be nothing to cut.
  const std::string name("ROM.BIN\0junk", 12);
  FileHandle handle = -1;
  ASSERT_EQ(files_->openToRead(name, handle), FileResult::Ok);
  EXPECT_TRUE(files_->exists(name));
  EXPECT_EQ(files_->foundPath(name), "ROM.BIN");
  ASSERT_EQ(files_->create(name, handle), FileResult::Ok);
  // No entry carries the part after the NUL. The create stops at its temporary here, as nothing is
  // prepared or committed.
  EXPECT_EQ(fs_->log, (std::vector<std::string>{"openToRead ROM.BIN", "openExisting ROM.BIN",
                                                "exists ROM.BIN", "foundPath ROM.BIN",
                                                "findTarget ROM.BIN", "createTemporary"}));
}

TEST_F(DosFilesMachine, ACreatedFileReplacesItsTargetOnlyAtTheCommit) {
  fs_->put("dir/TAVO.SET", "old settings", 0600);
  FileHandle handle = -1;
  ASSERT_EQ(files_->create("dir/TAVO.SET", handle), FileResult::Ok);
  ASSERT_EQ(files_->prepare(handle, bytes("new")), FileResult::Ok);
  // The prepared bytes are in the temporary alone, so up to the commit a reader of the target
  // still gets the old content.
  EXPECT_EQ(fs_->contents("dir/TAVO.SET"), "old settings");
  EXPECT_EQ(fs_->temporaries(), 1u);
  ASSERT_EQ(files_->commit(handle), FileResult::Ok);
  EXPECT_EQ(fs_->contents("dir/TAVO.SET"), "new");
  EXPECT_EQ(fs_->files.at("dir/TAVO.SET")->mode, 0600u);  // the old file's mode
  EXPECT_EQ(fs_->temporaries(), 0u);
  files_->close(handle);
  EXPECT_EQ(fs_->contents("dir/TAVO.SET"), "new");
  // The order matters: the content is written and synced before the replace, so the target's name
  // never goes to data that may not have reached the disk. After a commit the close has no
  // temporary to discard, hence no discardTemporary.
  EXPECT_EQ(fs_->log,
            (std::vector<std::string>{"findTarget dir/TAVO.SET", "createTemporary", "giveOwner",
                                      "writeAt", "giveMode", "sync", "replace", "close"}));
}

TEST_F(DosFilesMachine, ACloseBeforeTheCommitLeavesTheTargetAndRemovesTheTemporary) {
  fs_->put("TAVO.SET", "old");
  // Both points at which a caller may give up: with the temporary just made, and with it already
  // written.
  for (const bool prepared : {false, true}) {
    FileHandle handle = -1;
    ASSERT_EQ(files_->create("TAVO.SET", handle), FileResult::Ok);
    if (prepared) {
      ASSERT_EQ(files_->prepare(handle, bytes("new")), FileResult::Ok);
    }
    files_->close(handle);
    EXPECT_EQ(fs_->contents("TAVO.SET"), "old") << prepared;
    EXPECT_EQ(fs_->temporaries(), 0u) << prepared;
    EXPECT_TRUE(fs_->handles.empty()) << prepared;
  }
}

TEST_F(DosFilesMachine, WhatIsStillOpenAtTheEndIsClosedAndNoTemporaryStays) {
  fs_->put("TAVO.SET", "old");
  std::vector<std::string> steps;
  // The file system is destroyed together with the machine, so its steps have to land in a vector
  // that outlives both.
  fs_->lastLog = &steps;
  FileHandle handle = -1;
  ASSERT_EQ(files_->create("TAVO.SET", handle), FileResult::Ok);
  ASSERT_EQ(files_->prepare(handle, bytes("new")), FileResult::Ok);
  files_.reset();  // the file system goes with the machine
  // Must stop the test if it fails: the next check goes back two entries from the end.
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(steps.end() - 2, steps.end()),
            (std::vector<std::string>{"discardTemporary", "close"}));
}

TEST_F(DosFilesMachine, ACreateWithNoTemporaryNorTheTargetToWriteIsRefused) {
  // Either fault alone is not enough: with no temporary, a create falls back to writing the target
  // where it stands, so that way has to be shut too.
  fs_->noTemporary = true;
  fs_->noInPlace = true;
  FileHandle handle = -1;
  EXPECT_EQ(files_->create("TAVO.SET", handle), FileResult::Refused);
  EXPECT_TRUE(fs_->handles.empty());
  EXPECT_EQ(fs_->contents("TAVO.SET"), "<none>");
}

// Where the rename cannot put the new file in place, or no temporary can be
// made: what the prepare and the commit return (the settings' write: one,
// then the other), and what the target holds after them.
TEST_F(DosFilesMachine, TheWriteOfACreatedFileByWhatTheFileSystemAllows) {
  struct Case {
    const char* why;
    bool hadTarget;
    void (*set)(MemoryFileSystem&);
    FileResult prepared;
    FileResult committed;
    std::string after;
  };
  // A refused rename, for example: the prepare fills the temporary and returns Ok, the commit's
  // rename is refused, and the commit writes "new" into the target itself. That needs a target
  // that exists and can be written. A rename that fails in another way gets no such second try,
  // and the old record stays.
  const Case cases[] = {
      {"renamed over the target", true, [](MemoryFileSystem&) {}, FileResult::Ok, FileResult::Ok,
       "new"},
      {"no target yet", false, [](MemoryFileSystem&) {}, FileResult::Ok, FileResult::Ok, "new"},
      {"rename refused: written where it stands", true,
       [](MemoryFileSystem& fs) { fs.renameRefused = true; }, FileResult::Ok, FileResult::Ok,
       "new"},
      {"rename refused and no target to write over", false,
       [](MemoryFileSystem& fs) { fs.renameRefused = true; }, FileResult::Ok, FileResult::Failed,
       "<none>"},
      {"rename refused, the target not writable either", true,
       [](MemoryFileSystem& fs) {
         fs.renameRefused = true;
         fs.noInPlace = true;
       },
       FileResult::Ok, FileResult::Failed, "old record"},
      {"rename failed otherwise", true, [](MemoryFileSystem& fs) { fs.renameFails = true; },
       FileResult::Ok, FileResult::Failed, "old record"},
      {"the mode not given", true, [](MemoryFileSystem& fs) { fs.modeFails = true; },
       FileResult::Failed, FileResult::Failed, "old record"},
      {"the temporary not written", true, [](MemoryFileSystem& fs) { fs.writeFails = true; },
       FileResult::Failed, FileResult::Failed, "old record"},
      {"no temporary: written where it stands", true,
       [](MemoryFileSystem& fs) { fs.noTemporary = true; }, FileResult::Ok, FileResult::Ok, "new"},
      {"no temporary, the target not written", true,
       [](MemoryFileSystem& fs) {
         // With no temporary there is nothing to write before the commit, so the failing write
         // shows only there; with a temporary the same fault already fails the prepare.
         fs.noTemporary = true;
         fs.writeFails = true;
       },
       FileResult::Ok, FileResult::Failed, "old record"},
  };
  for (const Case& c : cases) {
    MemoryFileSystem* fs = nullptr;
    {
      auto memory = std::make_unique<MemoryFileSystem>();
      fs = memory.get();
      DosFiles files(std::move(memory));
      if (c.hadTarget) fs->put("TAVO.SET", "old record");
      c.set(*fs);
      FileHandle handle = -1;
      ASSERT_EQ(files.create("TAVO.SET", handle), FileResult::Ok) << c.why;
      EXPECT_EQ(files.prepare(handle, bytes("new")), c.prepared) << c.why;
      // Called even when the prepare failed, since a commit must then fail as well and leave the
      // target alone.
      EXPECT_EQ(files.commit(handle), c.committed) << c.why;
      EXPECT_EQ(fs->contents("TAVO.SET"), c.after) << c.why;
      // Checked before the close: a failed prepare or commit has to remove its temporary itself.
      EXPECT_EQ(fs->temporaries(), 0u) << c.why;
      files.close(handle);
      EXPECT_TRUE(fs->handles.empty()) << c.why;
    }
  }
}

TEST_F(DosFilesMachine, AFailedPrepareRemovesTheTemporaryOnceAndRefusesWhatFollows) {
  fs_->put("TAVO.SET", "old");
  fs_->writeFails = true;
  FileHandle handle = -1;
  ASSERT_EQ(files_->create("TAVO.SET", handle), FileResult::Ok);
  EXPECT_EQ(files_->prepare(handle, bytes("new")), FileResult::Failed);
  EXPECT_EQ(fs_->temporaries(), 0u);
  // Writing works again from here, so the commit's failure can only come from the prepare that
  // failed before it.
  fs_->writeFails = false;
  EXPECT_EQ(files_->commit(handle), FileResult::Failed);
  files_->close(handle);
  EXPECT_EQ(fs_->contents("TAVO.SET"), "old");
  // The prepare removed it; neither the commit nor the close may try again.
  EXPECT_EQ(std::count(fs_->log.begin(), fs_->log.end(), "discardTemporary"), 1);
}

TEST_F(DosFilesMachine, PrepareAndCommitOnlyInTheirOrderOnACreatedFile) {
  fs_->put("ROM.BIN", "rom");
  FileHandle existing = -1;
  ASSERT_EQ(files_->open("ROM.BIN", existing), FileResult::Ok);
  // A handle from open has no new content to put in place, so both steps are refused on it.
  EXPECT_EQ(files_->prepare(existing, bytes("x")), FileResult::Failed);
  EXPECT_EQ(files_->commit(existing), FileResult::Failed);

  FileHandle created = -1;
  ASSERT_EQ(files_->create("TAVO.SET", created), FileResult::Ok);
  EXPECT_EQ(files_->commit(created), FileResult::Failed);  // nothing prepared
  // The commit that came too early has not spoiled the handle.
  ASSERT_EQ(files_->prepare(created, bytes("new")), FileResult::Ok);
  // A second prepare is refused and does not alter what the first one wrote: the target ends as
  // "new".
  EXPECT_EQ(files_->prepare(created, bytes("again")), FileResult::Failed);
  ASSERT_EQ(files_->commit(created), FileResult::Ok);
  EXPECT_EQ(files_->commit(created), FileResult::Failed);
  EXPECT_EQ(files_->prepare(created, bytes("again")), FileResult::Failed);
  EXPECT_EQ(fs_->contents("TAVO.SET"), "new");
}

TEST_F(DosFilesMachine, AHandleNotOpenIsRefusedByEveryCall) {
  const FileHandle unknown = 42;
  uint8_t buffer[4];
  // Starts at 7 so that the 0 below proves a failed read sets the count.
  size_t count = 7;
  uint32_t size = 0;
  EXPECT_EQ(files_->read(unknown, buffer, count), FileResult::Failed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(files_->prepare(unknown, bytes("x")), FileResult::Failed);
  EXPECT_EQ(files_->commit(unknown), FileResult::Failed);
  EXPECT_EQ(files_->seekEnd(unknown, size), FileResult::Failed);
  // Returns nothing to check; the empty log shows that it went no further.
  files_->close(unknown);
  EXPECT_TRUE(fs_->log.empty());
}

TEST_F(DosFilesMachine, AFileReadsToItsEndAndItsSizeFitsTheDosAnswer) {
  fs_->put("ROM.BIN", "rom image");
  FileHandle handle = -1;
  ASSERT_EQ(files_->openToRead("ROM.BIN", handle), FileResult::Ok);
  // Larger than the 9 bytes of the file, so one read meets the end and must report the shorter
  // count.
  uint8_t buffer[32];
  size_t count = 0;
  ASSERT_EQ(files_->read(handle, buffer, count), FileResult::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "rom image");
  struct Case {
    int64_t size;
    FileResult result;
  };
  // DOS gets the size as 32 bits: 0xFFFFFFFF is the largest that fits, and one more would be cut
  // to 0, so it has to fail instead.
  for (const Case c : {Case{9, FileResult::Ok}, Case{0xFFFFFFFF, FileResult::Ok},
                       Case{0x100000000, FileResult::Failed}}) {
    // Only the reported size is changed; no content of 4 GiB is needed.
    fs_->files.at("ROM.BIN")->size = c.size;
    uint32_t size = 0;
    EXPECT_EQ(files_->seekEnd(handle, size), c.result) << c.size;
    if (c.result == FileResult::Ok) {
      EXPECT_EQ(size, static_cast<uint32_t>(c.size));
    }
  }
}

TEST_F(DosFilesMachine, OnlyStaleTemporariesBesideTheTargetGoAtACreate) {
  const int64_t start = 1'000 * kSecond;
  // Against a clock of 1000 s, the first is an hour old and goes. The second is dated a second
  // ahead of the clock and stays. The third is as old as the first but differs in its second flag,
  // and stays too.
  fs_->beside = {
      {".tavo-Old001", true, true, start - 3600 * kSecond},
      {".tavo-Young1", true, true, start + kSecond},
      {".tavo-Their1", true, false, start - 3600 * kSecond},
  };
  FileHandle handle = -1;
  ASSERT_EQ(files_->create("TAVO.SET", handle), FileResult::Ok);
  // The stale file goes after the target is found and before the new temporary is made.
  EXPECT_EQ(fs_->log, (std::vector<std::string>{"findTarget TAVO.SET", "removeBeside .tavo-Old001",
                                                "createTemporary"}));
}

}  // namespace
}  // namespace tavo
