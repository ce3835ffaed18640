# tavo_check_headers(<target> DIRECTORIES <dir>... [LIBRARIES <library>...]
#                    [POSIX_ONLY <file name>...])
#
# Every header under the directories compiled alone, as its own translation unit that
# includes it twice: a header that leans on another's includes, or lacks #pragma once,
# fails the build. Which headers a standard library brings in through others differs by
# release, so this catches a missing include on the compiler that lacks it. posix_* and
# linux_* headers (and the POSIX_ONLY file names) are checked only in the POSIX build,
# win32_* ones only in the Windows build. The LIBRARIES give the include directories and
# definitions the headers are used with.
function(tavo_check_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DIRECTORIES;LIBRARIES;POSIX_ONLY")
  set(sources)
  foreach(dir IN LISTS arg_DIRECTORIES)
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h)
    list(SORT headers)
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME)
      if(WIN32)
        if(name MATCHES "^(posix|linux)_" OR name IN_LIST arg_POSIX_ONLY)
          continue()
        endif()
      elseif(name MATCHES "^win32_")
        continue()
      endif()
      # Included by its full path: the check is of the header, not of the include
      # directories' order.
      file(RELATIVE_PATH place ${CMAKE_SOURCE_DIR} ${dir}/${header})
      set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}/${place}.cpp)
      file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${dir}/${header}\"
#include \"${dir}/${header}\"
" @ONLY)
      list(APPEND sources ${source})
    endforeach()
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "tavo_check_headers(${target}): no headers under ${arg_DIRECTORIES}")
  endif()
  # Compiled, never linked: an object library is built with everything else.
  add_library(${target} OBJECT ${sources})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
endfunction()
