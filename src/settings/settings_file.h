// tavo.set: one settings record of 86 bytes, or empty, or absent. Read first
// in every run; written only at the end of a completed download.
#pragma once

#include <string_view>

#include "host/host_services.h"
#include "settings/settings_record.h"

namespace tavo {

inline constexpr std::string_view kSettingsFileName = "tavo.set";

// Fills `saved` from tavo.set. A missing or empty file leaves it all zero and
// succeeds. A failure has printed its message.
bool readSettings(HostServices& host, SettingsRecord& saved);

// Completes the open fields of `current` from `saved`. A second call changes
// nothing.
void mergeSaved(SettingsRecord& current, const SettingsRecord& saved);

// Writes `current` as the new tavo.set, in two halves, for the end of a
// download: the new record is made ready while the line still carries the
// last bytes, and takes the old file's place only once they have left it. Nothing is printed before
// the commit; a failure of either half prints its message there.
struct SettingsWrite {
  FileHandle handle = 0;
  FileResult created = FileResult::Failed;
  bool prepared = false;
};
void prepareSettings(HostServices& host, const SettingsRecord& current, SettingsWrite& write);
bool commitSettings(HostServices& host, SettingsWrite& write);
// The download did not finish: the old tavo.set stays as it was, and nothing
// is printed.
void abandonSettings(HostServices& host, SettingsWrite& write);

}  // namespace tavo
