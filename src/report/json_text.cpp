/*
 * Dumps JSON compactly, substituting bad UTF-8 where the strict handler would throw.
 */
#include "report/json_text.h"

namespace tavo {

std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view programVersion() {
  return TAVO_VERSION;
}

}  // namespace tavo
