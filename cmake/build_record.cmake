# The build record every program carries in the common library's read-only
# data: revision, build number and branch, the platform, the build time in the
# form of the Unix date command, and the build folder.
set(XRFS_REVISION "${PROJECT_VERSION}")
set(XRFS_BUILD_NUMBER "0")
set(XRFS_BRANCH "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _count MATCHES "^[0-9]+$")
    set(XRFS_BUILD_NUMBER "${_count}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _branch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _branch MATCHES "^[A-Za-z0-9._/-]+$")
    set(XRFS_BRANCH "${_branch}")
  endif()
endif()
set(XRFS_BUILT_FOR "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
string(TIMESTAMP XRFS_BUILD_TIME "%a %b %d %H:%M:%S UTC %Y" UTC)
# The date command pads a one-digit day with a blank, not a zero.
string(REGEX REPLACE "^([A-Z][a-z]+ [A-Z][a-z]+) 0" "\\1  " XRFS_BUILD_TIME "${XRFS_BUILD_TIME}")
# The folder text goes into a C string: keep it free of quotes and backslashes.
string(REGEX REPLACE "[\"\\\\]" "_" XRFS_BUILD_FOLDER "${PROJECT_BINARY_DIR}")
configure_file(${PROJECT_SOURCE_DIR}/lib/common/base/build_record.h.in
               ${PROJECT_BINARY_DIR}/generated/common/base/build_record.h @ONLY)
