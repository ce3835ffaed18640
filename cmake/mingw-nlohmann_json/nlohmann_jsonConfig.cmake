# nlohmann-json for the mingw build. Debian's headers (nlohmann-json3-dev) serve every
# architecture, but they sit in /usr/include beside the host's C library, which the cross
# compiler must never see: they are copied to a directory of their own in the build tree.
set(_tavo_json_source /usr/include/nlohmann)
if(NOT EXISTS ${_tavo_json_source}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE
      "${_tavo_json_source}/json.hpp is missing: install nlohmann-json3-dev")
  return()
endif()
set(_tavo_json_include ${CMAKE_BINARY_DIR}/mingw-include)
file(COPY ${_tavo_json_source} DESTINATION ${_tavo_json_include})
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES ${_tavo_json_include})
endif()
