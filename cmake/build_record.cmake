# The build record every program carries in the common library's read-only
# data: revision, build number and branch, the platform, the build time in the
# form of the Unix date command, and the build folder. configure_file writes
# the header only when its text changes.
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
# The build time is the time of the sources: SOURCE_DATE_EPOCH when the
# environment gives it (the reproducible-builds convention), else the time
# of the commit built, else now. So a configure with nothing changed writes
# the same record, and nothing that carries it is built again.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${_commit_time}")
    set(_commit_epoch_set TRUE)
  endif()
endif()
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP XRFS_BUILD_TIME "%a %b %d %H:%M:%S UTC %Y" UTC)
if(_commit_epoch_set)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
# The date command pads a one-digit day with a blank, not a zero.
string(REGEX REPLACE "^([A-Z][a-z]+ [A-Z][a-z]+) 0" "\\1  " XRFS_BUILD_TIME "${XRFS_BUILD_TIME}")
# The folder text goes into a C string: keep it free of quotes and backslashes.
string(REGEX REPLACE "[\"\\\\]" "_" XRFS_BUILD_FOLDER "${PROJECT_BINARY_DIR}")
configure_file(${PROJECT_SOURCE_DIR}/lib/common/base/build_record.h.in
               ${PROJECT_BINARY_DIR}/generated/common/base/build_record.h @ONLY)
