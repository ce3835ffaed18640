/*
 * Reads the saved settings record, fills the gaps of the current one from it, and writes the
 * current one back in two stages. A failed read or commit is told twice, as a note with the cause
 * and as fixed screen text. For writing, prepareSettings leaves its outcome and the open handle in
 * a SettingsWrite, which then goes to commitSettings to finish the write or to abandonSettings to
 * drop it.
 */
#include "settings/settings_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavo {

namespace {

// The settings file's messages, printed as they stand.
constexpr std::string_view kReadFailed = "Error reading settings file TAVO.SET\r\n";
constexpr std::string_view kLengthWrong =
    "Error reading settings file TAVO.SET: file length does not match\r\n"
    "Delete this file and then repeat command\r\n";
constexpr std::string_view kWriteFailed = "Error writing settings file TAVO.SET\r\n";

// One byte more than a record is asked for, so that a longer file shows.
constexpr size_t kReadAsk = kRecordBytes + 1;

// What the screen's messages leave out, on standard error.
constexpr std::string_view kPlantedLinkNote =
    "tavo.set is a symbolic link that another user made in a directory where anyone may "
    "create files; it is not followed (delete it)";

std::string_view openNote(FileResult result) {
  switch (result) {
    case FileResult::ReadOnly:
      return "tavo.set has no write permission; it is opened for reading and writing, as "
             "under DOS, so it is refused (chmod u+w tavo.set, or delete it)";
    case FileResult::Unreadable:
      return "tavo.set has no read permission (chmod u+r tavo.set)";
    case FileResult::ReadOnlyDisk:
      return "tavo.set is on a file system mounted read-only; it is opened for reading and "
             "writing, as under DOS, so it is refused (run where the disk can be written)";
    case FileResult::PlantedLink:
      return kPlantedLinkNote;
    default:
      return "tavo.set cannot be opened for reading and writing (not an ordinary file, or "
             "no access)";
  }
}
constexpr std::string_view kReadNote = "tavo.set could not be read";
constexpr std::string_view kWriteNote =
    "tavo.set could not be written (no write permission for it or its directory, or the disk "
    "is full); the image is in the emulator";

}  // namespace

// True covers a missing or empty file as well, with the default record in `saved`. False means the
// messages are already out and `saved` is still that default, since decoding comes last.
bool readSettings(HostServices& host, SettingsRecord& saved) {
  saved = SettingsRecord{};
  FileHandle handle = 0;
  switch (const FileResult opened = host.openFile(kSettingsFileName, handle)) {
    case FileResult::Ok:
      break;
    case FileResult::NotFound:
      return true;  // nothing saved yet
    default:
      host.note(openNote(opened));
      host.printText(kReadFailed);
      return false;
  }
  std::array<uint8_t, kReadAsk> bytes{};
  size_t count = 0;
  if (host.readFile(handle, bytes, count) != FileResult::Ok) {
    host.note(kReadNote);
    host.printText(kReadFailed);
    host.closeFile(handle);
    return false;
  }
  host.closeFile(handle);
  if (count == 0) return true;
  // The read asks for 87 bytes, so a 200-byte file cannot pass as a record: its count goes past 86
  // and the note says "more than 86". A 40-byte file is refused with its own count.
  if (count != kRecordBytes) {
    host.note("tavo.set holds " +
              std::string(count > kRecordBytes ? "more than 86" : std::to_string(count)) +
              " bytes; a settings file holds 86 bytes or none");
    host.printText(kLengthWrong);
    return false;
  }
  saved = decodeRecord(std::span<const uint8_t, kRecordBytes>(bytes.data(), kRecordBytes));
  return true;
}

// Zero stands for "not given", so a value already set wins: current port 2 with saved port 1 stays
// 2, while current port 0 becomes 1.
void mergeSaved(SettingsRecord& current, const SettingsRecord& saved) {
  if (current.port == 0) current.port = saved.port;
  // Name and length are taken as a pair, so that the length always belongs to the name beside it.
  if (current.fileName[0] == 0 || current.nameLength == 0) {
    current.fileName = saved.fileName;
    current.nameLength = saved.nameLength;
  }
  if (current.reserved == 0) current.reserved = saved.reserved;
  if (current.epromType == 0) current.epromType = saved.epromType;
  // The command byte of the file never counts.
}

// Prints nothing on failure: the outcome waits in `write` until commitSettings reports it.
void prepareSettings(HostServices& host, const SettingsRecord& current, SettingsWrite& write) {
  write = SettingsWrite{};
  write.created = host.createFile(kSettingsFileName, write.handle);
  if (write.created != FileResult::Ok) return;
  const RecordBytes bytes = encodeRecord(current);
  write.prepared = host.prepareFile(write.handle, bytes) == FileResult::Ok;
}

// The failure note says the image is in the emulator, so this belongs after a completed download.
bool commitSettings(HostServices& host, SettingsWrite& write) {
  if (write.created != FileResult::Ok) {
    host.note(write.created == FileResult::PlantedLink ? kPlantedLinkNote : kWriteNote);
    host.printText(kWriteFailed);
    return false;
  }
  const bool written = write.prepared && host.commitFile(write.handle) == FileResult::Ok;
  // Closes the handle whether or not the commit succeeded, and resets `write`, which is why the
  // outcome is taken first.
  abandonSettings(host, write);
  if (!written) {
    host.note(kWriteNote);
    host.printText(kWriteFailed);
  }
  return written;
}

void abandonSettings(HostServices& host, SettingsWrite& write) {
  if (write.created == FileResult::Ok) host.closeFile(write.handle);
  write = SettingsWrite{};
}

}  // namespace tavo
