/*
 * Answers questions about a file tree from one flat, sorted map of absolute paths to entries. The
 * add methods fill the map, and each query first sends its path through walk, which turns it into
 * the key of an entry or into nothing. The queries differ mainly in whether walk follows a link in
 * the last place and in which kind of entry they accept. Keys are compared as plain text, so paths
 * must be added in the form walk builds: from the root, with single slashes, no dots and no slash
 * at the end.
 */
#include "support/memory_system_tree.h"

#include <vector>

namespace tavo {

namespace {

constexpr int kLinkLimit = 40;  // as the kernel's ELOOP limit

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives none.
std::vector<std::string> componentsOf(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// The root is its own parent, so ".." cannot climb above it: "/a/b" gives "/a", and "/a" and "/"
// both give "/".
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

void MemorySystemTree::addDirectory(const std::string& path) {
  std::string at = "/";
  for (const std::string& part : componentsOf(path)) {
    at = joined(at, part);
    // emplace leaves an entry that is already there, so adding a path below a link does not turn
    // the link into a directory.
    entries_.emplace(at, Entry{});
  }
}

void MemorySystemTree::addFile(const std::string& path, const std::string& text) {
  addDirectory(parentOf(path));
  entries_[path] = Entry{Entry::Kind::File, text};
}

void MemorySystemTree::addLink(const std::string& path, const std::string& target) {
  addDirectory(parentOf(path));
  entries_[path] = Entry{Entry::Kind::Link, target};
}

const MemorySystemTree::Entry* MemorySystemTree::at(const std::string& path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::string> MemorySystemTree::walk(std::string_view path, bool followLast) const {
  std::vector<std::string> pending = componentsOf(path);
  std::string current = "/";
  int links = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    const std::string& part = pending[i];
    if (part == ".") continue;
    if (part == "..") {
      current = parentOf(current);
      continue;
    }
    const std::string next = joined(current, part);
    const Entry* entry = at(next);
    if (!entry) return std::nullopt;
    const bool last = i + 1 == pending.size();
    // A link in the last place is kept as itself only when the caller asked for that; links before
    // it are always followed.
    if (entry->kind != Entry::Kind::Link || (last && !followLast)) {
      current = next;
      continue;
    }
    // Counts links over the whole walk, which is what ends a loop such as a link to itself.
    if (++links > kLinkLimit) return std::nullopt;
    // The target's components take the link's place.
    std::vector<std::string> rest(pending.begin() + static_cast<long>(i) + 1, pending.end());
    pending = componentsOf(entry->text);
    pending.insert(pending.end(), rest.begin(), rest.end());
    // A relative target goes on from the link's own directory, since current has not moved to the
    // link. With /a/l pointing to "../b", the path /a/l/x leaves "..", "b", "x" to walk from /a
    // and ends at /b/x.
    if (!entry->text.empty() && entry->text.front() == '/') current.assign(1, '/');
    // Wraps round to 0 at the loop's ++i, so the new list is walked from its start.
    i = static_cast<size_t>(-1);
  }
  return current;
}

std::vector<std::string> MemorySystemTree::list(std::string_view directory) {
  std::vector<std::string> names;
  const std::optional<std::string> dir = walk(directory, true);
  if (!dir) return names;
  const Entry* entry = at(*dir);
  if (!entry || entry->kind != Entry::Kind::Directory) return names;
  const std::string prefix = *dir == "/" ? "/" : *dir + "/";
  // Keys sharing the prefix stand together in the sorted map, so the scan starts at the first and
  // stops at the first that differs. Deeper paths are skipped by their slash, and the root's own
  // key by its empty name.
  for (auto it = entries_.lower_bound(prefix); it != entries_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    const std::string name = it->first.substr(prefix.size());
    if (!name.empty() && name.find('/') == std::string::npos) names.push_back(name);
  }
  return names;
}

std::optional<std::string> MemorySystemTree::linkTarget(std::string_view path) {
  const std::optional<std::string> found = walk(path, false);
  const Entry* entry = found ? at(*found) : nullptr;
  if (!entry || entry->kind != Entry::Kind::Link) return std::nullopt;
  // The target as it was added, not resolved; it may be relative or lead nowhere.
  return entry->text;
}

std::optional<std::string> MemorySystemTree::resolve(std::string_view path) {
  return walk(path, true);
}

std::optional<std::string> MemorySystemTree::readAttribute(std::string_view path) {
  const std::optional<std::string> found = walk(path, true);
  const Entry* entry = found ? at(*found) : nullptr;
  if (!entry || entry->kind != Entry::Kind::File) return std::nullopt;
  std::string text = entry->text;
  // Drops one newline only: "1\n" reads as "1", while "1\n\n" keeps one.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool MemorySystemTree::exists(std::string_view path) {
  // The last link is not followed, so a link whose target is missing exists here although resolve
  // finds nothing.
  return walk(path, false).has_value();
}

}  // namespace tavo
