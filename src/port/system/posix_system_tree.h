// The machine's description read from the file system, below a root: "/" on
// the machine itself, a directory a test has built elsewhere (TAVO_SYSROOT).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/system/system_tree.h"

namespace tavo {

class PosixSystemTree : public SystemTree {
 public:
  explicit PosixSystemTree(std::string root);

  std::vector<std::string> list(std::string_view directory) override;
  std::optional<std::string> linkTarget(std::string_view path) override;
  std::optional<std::string> resolve(std::string_view path) override;
  std::optional<std::string> readAttribute(std::string_view path) override;
  bool exists(std::string_view path) override;

 private:
  std::string full(std::string_view path) const { return root_ + std::string(path); }
  std::string root_;  // without a final "/"; empty for the real root
};

}  // namespace tavo
