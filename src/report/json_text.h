// JSON that the program writes for scripts: one value on one line, and the
// program's version as every such object names it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavo {

// The value on one line, without a line break. Texts that are not UTF-8 (a
// file name saved by a DOS tool) are written with replacement characters,
// never refused; control characters are escaped as JSON escapes them.
std::string jsonText(const nlohmann::json& value);

// The program's version, as --version gives it ("1.0").
std::string_view programVersion();

}  // namespace tavo
