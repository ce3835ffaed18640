// The machine's own description of its devices, as Linux publishes it in
// sysfs, /dev and /proc: directory listings, link targets and small text
// attributes. Nothing here opens a device: reading a serial port's node
// would raise DTR and RTS, which resets many boards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

class SystemTree {
 public:
  virtual ~SystemTree() = default;
  // The names in a directory, sorted; empty when there is none.
  virtual std::vector<std::string> list(std::string_view directory) = 0;
  // Where a symbolic link points, as written; nothing when it is no link.
  virtual std::optional<std::string> linkTarget(std::string_view path) = 0;
  // The path with every link followed, nothing when it leads nowhere.
  virtual std::optional<std::string> resolve(std::string_view path) = 0;
  // A regular file's text (an attribute), a final newline removed; nothing
  // when it cannot be read. Never called on a device.
  virtual std::optional<std::string> readAttribute(std::string_view path) = 0;
  virtual bool exists(std::string_view path) = 0;
};

}  // namespace tavo
