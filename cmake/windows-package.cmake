# The Windows release: `cpack` in the Windows build tree makes tavo-VERSION-win64.zip with
# tavo.exe, the README, the licence, the manual as HTML (from doc/tavo.1 by mandoc), the JSON
# schemas of --json and --ports --json, and the examples.
# Only the install rules of the component "windows" go in; the POSIX ones (the man page
# under share/, the labgrid driver) stay out.
find_program(TAVO_MANDOC mandoc)
if(TAVO_MANDOC)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/tavo.html
    COMMAND ${TAVO_MANDOC} -T html ${CMAKE_SOURCE_DIR}/doc/tavo.1 > tavo.html
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/tavo.1
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "The manual as HTML")
  add_custom_target(tavo_manual_html ALL DEPENDS ${CMAKE_BINARY_DIR}/tavo.html)
  install(FILES ${CMAKE_BINARY_DIR}/tavo.html DESTINATION . COMPONENT windows)
else()
  message(WARNING "mandoc not found: the Windows package will lack the manual "
                  "(scripts/install-deps.sh test installs it)")
endif()

install(TARGETS tavo RUNTIME DESTINATION . COMPONENT windows)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/tavo-result.schema.json
              ${CMAKE_SOURCE_DIR}/doc/tavo-ports.schema.json DESTINATION . COMPONENT windows)
# As LICENSE.txt, which Windows opens with a double click.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT windows)
# The examples by name, as in the Debian package; the labgrid example drives tavo on a Linux
# test host, so it stays out.
set(TAVO_WINDOWS_EXAMPLES ${TAVO_EXAMPLES})
list(FILTER TAVO_WINDOWS_EXAMPLES EXCLUDE REGEX "^labgrid/")
foreach(example ${TAVO_WINDOWS_EXAMPLES})
  get_filename_component(subdir ${example} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/examples/${example} DESTINATION examples/${subdir}
          COMPONENT windows)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_FILE_NAME tavo-${PROJECT_VERSION}-win64)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tavo;windows;/")
# The zip holds the very tavo.exe the tests ran, not a stripped copy.
set(CPACK_STRIP_FILES OFF)
