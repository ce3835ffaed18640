/*
 * Checks how the 86-byte settings record is encoded, read, merged and written, with an in-memory
 * host in place of the disk. One byte image built by hand is the common yardstick: the encoder
 * must produce it, the reader must accept it, a write to an empty host must store it, and failed
 * writes must leave it untouched. Failures are checked on two channels, the fixed message on the
 * screen and a single note that names the cause. Each case builds its own host, so files and
 * injected faults do not carry over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_file.h"
#include "support/memory_host.h"

namespace tavo {
namespace {

// Spelled out byte by byte and not through encodeRecord, so that a wrong layout in the encoder
// cannot hide by agreeing with itself. The port goes low byte first: 0x02F0 becomes F0 02.
std::vector<uint8_t> rom27Example() {
  // ROM27.bin as a 27256 through COM2, written from an empty settings file.
  std::vector<uint8_t> bytes = {0xF0, 0x02};
  for (char c : std::string("ROM27.bin")) bytes.push_back(static_cast<uint8_t>(c));
  // Zero padding fills the name field to its 80 bytes, so the name occupies offsets 2 to 81 and
  // the next byte lands at 82.
  bytes.resize(2 + 80, 0x00);
  // Offset 82 holds the name length, 9 for "ROM27.bin", and offset 85 the EPROM type, 5. That
  // makes 2 + 80 + 4 = 86 bytes.
  bytes.insert(bytes.end(), {0x09, 0x00, 0x00, 0x05});
  return bytes;
}

// The end of a download with nothing between the halves: prepared, then committed.
bool writeSettings(HostServices& host, const SettingsRecord& current) {
  // The pending write carries everything from the first half to the second. Only the commit's
  // result is returned, so a failure in either half has to show up there.
  SettingsWrite write;
  prepareSettings(host, current, write);
  return commitSettings(host, write);
}

// The name must fit the 80-byte field, because the copy does not check it. Bytes behind the name
// keep the record's initial zeros, which end the name.
SettingsRecord named(std::string_view name) {
  SettingsRecord r;
  std::copy(name.begin(), name.end(), r.fileName.begin());
  r.nameLength = static_cast<uint8_t>(name.size());
  return r;
}

const std::string kReadMessage = "Error reading settings file TAVO.SET\r\n";
const std::string kLengthMessage =
    "Error reading settings file TAVO.SET: file length does not match\r\n"
    "Delete this file and then repeat command\r\n";

// The transcript holds rows without line ends, so a message sent with CR LF compares here with a
// plain "\n". A screen with nothing on it gives an empty string.
std::string screenText(const MemoryHost& host) {
  std::string text;
  for (const auto& row : host.transcript()) text += row + "\n";
  return text;
}

TEST(SettingsRecord, EncodesTheRom27ExampleByteForByte) {
  SettingsRecord r = named("ROM27.bin");
  r.port = kCom2;
  r.epromType = 5;
  const RecordBytes bytes = encodeRecord(r);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), rom27Example());
  const SettingsRecord back = decodeRecord(bytes);
  EXPECT_EQ(back.port, kCom2);
  EXPECT_EQ(back.nameLength, 9);
  EXPECT_EQ(back.epromType, 5);
  EXPECT_EQ(fileNameLength(back), 9u);
}

// With all 80 name bytes filled there is no zero to stop at, so the field's end must bound the
// count. The stored length of 255 is kept as read but must not steer the count past the field.
TEST(SettingsRecord, FileNameWithoutZeroByteStopsAtTheField) {
  RecordBytes bytes{};
  std::fill(bytes.begin() + 2, bytes.begin() + 82, 'Z');
  bytes[82] = 255;
  const SettingsRecord r = decodeRecord(bytes);
  EXPECT_EQ(fileNameLength(r), 80u);
  EXPECT_EQ(r.nameLength, 255);
}

TEST(ReadSettings, AcceptsMissingEmptyAndExactLengthOnly) {
  struct Case {
    size_t length;
    bool ok;
  };
  // The lengths sit on both sides of the two accepted ones: 0 is a file without a record, 86 a
  // full one, and 85 and 87 miss by a single byte.
  for (Case c : {Case{0, true}, Case{1, false}, Case{85, false}, Case{86, true}, Case{87, false},
                 Case{500, false}}) {
    SCOPED_TRACE(c.length);
    MemoryHost host;
    std::vector<uint8_t> bytes(c.length, 0x00);
    if (c.length == 86) bytes = rom27Example();
    host.files["tavo.set"].bytes = bytes;
    SettingsRecord saved;
    saved.port = 0x1234;  // must be cleared whatever happens
    EXPECT_EQ(readSettings(host, saved), c.ok);
    // The first 64 characters are the message's first line up to its CR LF, which the transcript
    // does not keep.
    EXPECT_EQ(screenText(host), c.ok ? ""
                                     : kLengthMessage.substr(0, 64) + "\n" +
                                           "Delete this file and then repeat command\n");
    // A length of 0 is accepted but supplies no port, so it ends at 0 just like the refused
    // lengths.
    EXPECT_EQ(saved.port, c.length == 86 ? kCom2 : 0);
    EXPECT_EQ(host.openHandles(), 0);
    EXPECT_EQ(host.files["tavo.set"].bytes, bytes);  // never changed
  }
  MemoryHost none;
  SettingsRecord saved;
  EXPECT_TRUE(readSettings(none, saved));
  EXPECT_TRUE(none.transcript().empty());
}

TEST(ReadSettings, RefusedOrUnreadableFilePrintsTheReadMessage) {
  for (int variant = 0; variant < 3; ++variant) {
    MemoryHost host;
    host.files["tavo.set"].bytes = rom27Example();
    // Missing write permission already fails the read, although nothing is written at this point.
    if (variant == 0) host.files["tavo.set"].readOnly = true;
    if (variant == 1) host.faults.refuseOpen.insert("tavo.set");
    if (variant == 2) host.faults.failRead.insert("tavo.set");
    SettingsRecord saved;
    EXPECT_FALSE(readSettings(host, saved)) << variant;
    EXPECT_EQ(screenText(host), "Error reading settings file TAVO.SET\n") << variant;
    // Matters most for the failing read, where the error comes after the file was opened.
    EXPECT_EQ(host.openHandles(), 0);
  }
}

// The screen's messages name no cause; one note on standard error does.
TEST(ReadSettings, EachRefusalIsExplainedInOneNote) {
  struct Case {
    const char* what;
    const char* noted;
  };
  const Case cases[] = {
      {"read-only", "tavo.set has no write permission"},
      {"refused", "tavo.set cannot be opened for reading and writing"},
      {"unreadable", "tavo.set could not be read"},
      {"write-only", "tavo.set has no read permission (chmod u+r tavo.set)"},
      {"read-only disk", "tavo.set is on a file system mounted read-only"},
      {"planted link",
       "tavo.set is a symbolic link that another user made in a directory where anyone may "
       "create files; it is not followed (delete it)"},
      {"85 bytes", "tavo.set holds 85 bytes; a settings file holds 86 bytes or none"},
      {"87 bytes", "tavo.set holds more than 86 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryHost host;
    const std::string what = c.what;
    host.files["tavo.set"].bytes = rom27Example();
    if (what == "read-only") host.files["tavo.set"].readOnly = true;
    if (what == "refused") host.faults.refuseOpen.insert("tavo.set");
    if (what == "unreadable") host.faults.failRead.insert("tavo.set");
    if (what == "write-only") host.faults.refuseAs["tavo.set"] = FileResult::Unreadable;
    if (what == "read-only disk") host.faults.refuseAs["tavo.set"] = FileResult::ReadOnlyDisk;
    if (what == "planted link") host.faults.refuseAs["tavo.set"] = FileResult::PlantedLink;
    // One byte short cuts off the EPROM type; one byte over, in the next line, appends a zero. The
    // note gives the exact count only for the short file.
    if (what == "85 bytes") host.files["tavo.set"].bytes.resize(85);
    if (what == "87 bytes") host.files["tavo.set"].bytes.resize(87);
    SettingsRecord saved;
    EXPECT_FALSE(readSettings(host, saved));
    ASSERT_EQ(host.notes.size(), 1u);
    EXPECT_NE(host.notes[0].find(c.noted), std::string::npos) << host.notes[0];
  }
  MemoryHost fine;
  fine.files["tavo.set"].bytes = rom27Example();
  SettingsRecord saved;
  EXPECT_TRUE(readSettings(fine, saved));
  EXPECT_TRUE(fine.notes.empty());
}

// The read and the later write must settle on the same existing file. A write that used the
// lower-case name as it stands would leave two settings files.
TEST(ReadSettings, FindsTheFileWhateverItsCase) {
  MemoryHost host;
  host.files["TAVO.SET"].bytes = rom27Example();
  SettingsRecord saved;
  ASSERT_TRUE(readSettings(host, saved));
  EXPECT_EQ(saved.epromType, 5);
  SettingsRecord current = saved;
  current.epromType = 3;
  ASSERT_TRUE(writeSettings(host, current));
  EXPECT_EQ(host.files.size(), 1u);  // TAVO.SET rewritten, no second file
  EXPECT_EQ(host.files["TAVO.SET"].bytes[85], 3);
}

TEST(MergeSaved, TypedValuesWinReservedComesFromTheFileCommandNever) {
  SettingsRecord saved = named("OLD.BIN");
  saved.port = kCom3;
  saved.epromType = 6;
  saved.reserved = 0x5A;
  saved.command = kClearEmulator;

  // Zero means open: port, name and type are all unset here, so each comes from the saved record.
  // The command stays 0, or a saved clear would run again unasked.
  SettingsRecord empty;
  mergeSaved(empty, saved);
  EXPECT_EQ(empty.port, kCom3);
  EXPECT_EQ(fileNameLength(empty), 7u);
  EXPECT_EQ(empty.epromType, 6);
  EXPECT_EQ(empty.reserved, 0x5A);
  EXPECT_EQ(empty.command, 0);

  SettingsRecord typed = named("OTHER.HEX");
  typed.port = kCom1;
  typed.epromType = 2;
  typed.command = kHelp;
  mergeSaved(typed, saved);
  EXPECT_EQ(typed.port, kCom1);
  EXPECT_EQ(typed.nameLength, 9);
  EXPECT_EQ(std::string(typed.fileName.begin(), typed.fileName.begin() + 9), "OTHER.HEX");
  EXPECT_EQ(typed.fileName[9], 0);  // nothing of the old name behind it
  EXPECT_EQ(typed.epromType, 2);
  EXPECT_EQ(typed.reserved, 0x5A);
  EXPECT_EQ(typed.command, kHelp);

  // A second merge changes nothing.
  const RecordBytes once = encodeRecord(typed);
  mergeSaved(typed, saved);
  EXPECT_EQ(encodeRecord(typed), once);
}

// Name and length are one unit: if the name's first byte or the length is 0, both are taken from
// the saved record.
TEST(MergeSaved, NameAndLengthComeTogetherWhenEitherIsOpen) {
  SettingsRecord saved = named("SAVED.BIN");
  saved.nameLength = 0;  // a name, but no length
  SettingsRecord current;
  mergeSaved(current, saved);
  EXPECT_EQ(current.nameLength, 0);
  // The count comes from the name's bytes up to the zero, so it is 9 although the stored length is
  // 0.
  EXPECT_EQ(fileNameLength(current), 9u);

  SettingsRecord lengthOnly;
  lengthOnly.nameLength = 5;  // first byte 0: open
  mergeSaved(lengthOnly, named("X.BIN"));
  EXPECT_EQ(fileNameLength(lengthOnly), 5u);
}

TEST(WriteSettings, FailedCreateOrWriteKeepsTheOldFileAndPrints) {
  // Whether the fault hits at the create or at the write, the old 86 bytes must survive, so the
  // existing file may not be emptied before the new content is secure.
  for (bool failCreate : {true, false}) {
    MemoryHost host;
    host.files["tavo.set"].bytes = rom27Example();
    (failCreate ? host.faults.failCreate : host.faults.failWrite).insert("tavo.set");
    EXPECT_FALSE(writeSettings(host, named("NEW.BIN")));
    EXPECT_EQ(screenText(host), "Error writing settings file TAVO.SET\n");
    EXPECT_EQ(host.files["tavo.set"].bytes, rom27Example());
    EXPECT_EQ(host.openHandles(), 0);
  }
}

TEST(WriteSettings, AFailedWriteIsExplainedInOneNote) {
  for (bool atCreate : {true, false}) {
    MemoryHost host;
    (atCreate ? host.faults.failCreate : host.faults.failWrite).insert("tavo.set");
    EXPECT_FALSE(writeSettings(host, SettingsRecord{}));
    ASSERT_EQ(host.notes.size(), 1u) << atCreate;
    EXPECT_NE(host.notes[0].find("tavo.set could not be written"), std::string::npos);
  }
  // A link that another user planted: the screen's write error, and the note names the link.
  MemoryHost host;
  // The same refusal that stops a read also stops a write; the screen keeps its general message
  // and only the note tells the cause.
  host.faults.refuseAs["tavo.set"] = FileResult::PlantedLink;
  EXPECT_FALSE(writeSettings(host, SettingsRecord{}));
  EXPECT_EQ(screenText(host), "Error writing settings file TAVO.SET\n");
  ASSERT_EQ(host.notes.size(), 1u);
  EXPECT_NE(host.notes[0].find("tavo.set is a symbolic link that another user made"),
            std::string::npos);
}

TEST(WriteSettings, CreatesTavoSetWithTheRecord) {
  MemoryHost host;
  SettingsRecord r = named("ROM27.bin");
  r.port = kCom2;
  r.epromType = 5;
  ASSERT_TRUE(writeSettings(host, r));
  EXPECT_EQ(host.files["tavo.set"].bytes, rom27Example());
}

}  // namespace
}  // namespace tavo
