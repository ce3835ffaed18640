// A machine's description in memory, for tests: directories, attribute files
// and symbolic links by absolute path. Links are followed as the kernel
// follows them, relative ones from the link's directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/system/system_tree.h"

namespace tavo {

class MemorySystemTree : public SystemTree {
 public:
  // --- set up by the test; parent directories are made as needed
  void addFile(const std::string& path, const std::string& text);
  void addLink(const std::string& path, const std::string& target);
  void addDirectory(const std::string& path);

  std::vector<std::string> list(std::string_view directory) override;
  std::optional<std::string> linkTarget(std::string_view path) override;
  std::optional<std::string> resolve(std::string_view path) override;
  std::optional<std::string> readAttribute(std::string_view path) override;
  bool exists(std::string_view path) override;

 private:
  struct Entry {
    enum class Kind : uint8_t { Directory, File, Link } kind = Kind::Directory;
    std::string text;  // a file's contents, a link's target
  };
  // The path with its links followed: all of them, or all but the last
  // component's. Nothing when a component is missing or links go round.
  std::optional<std::string> walk(std::string_view path, bool followLast) const;
  const Entry* at(const std::string& path) const;

  std::map<std::string, Entry> entries_{{"/", Entry{}}};
};

}  // namespace tavo
