// DOS finds files without regard to case. Where the exact name is missing, a
// name in the same directory that differs only in case stands in for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// Picks the entry of `names` (one directory's listing) that `wanted` means:
// the exact name first; else the one name equal to it ignoring ASCII case;
// with several such names, the first in sorted order. Nothing when none fits.
std::optional<std::string> matchDosName(std::string_view wanted, std::vector<std::string> names);

}  // namespace tavo
