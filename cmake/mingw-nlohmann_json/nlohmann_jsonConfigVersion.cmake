# The version of Debian's nlohmann-json, as its own version file tells it.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake OPTIONAL
        RESULT_VARIABLE _tavo_json_version)
if(NOT _tavo_json_version)
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
