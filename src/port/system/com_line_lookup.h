// How Windows' port list matches a wiring to a listed line: by COM name, in
// any case, with or without the device namespace's "\\.\" before it
// (COM3, com3, \\.\COM3). Whether an unlisted name is there at all is the
// platform's question (the DOS device names), handed in.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "port/system/serial_lines.h"

namespace tavo {

class ComLineLookup : public LineLookup {
 public:
  // `present`: true when the system knows a device by that COM name.
  explicit ComLineLookup(std::function<bool(std::string_view comName)> present)
      : present_(std::move(present)) {}
  std::optional<size_t> lineNamedBy(std::string_view path,
                                    std::span<const SerialLineFacts> lines) override;
  bool exists(std::string_view path) override;
  std::string unsetWiring(int com) override;
  std::string noLinesFound() override;
  std::string notAListedLine() override;

 private:
  std::function<bool(std::string_view)> present_;
};

// The COM name a wiring's path stands for: "\\.\" taken off.
std::string_view comNameOf(std::string_view path);

}  // namespace tavo
