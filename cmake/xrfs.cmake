# Helpers shared by every folder of the tree.
#
# Every library is the set of .cpp files of its folder and of the subfolders it
# names in SUBDIRS (no deeper), so adding a module is adding its files. Includes
# are rooted at lib/ and at the top, so a module is included as "common/base/list.h",
# "winsim/registry.h", "standins/...".

# The .cpp and .c files of dir and of the subfolders of dir given after it.
function(xrfs_sources out dir)
  set(_patterns ${dir}/*.cpp ${dir}/*.c)
  foreach(_sub ${ARGN})
    list(APPEND _patterns ${dir}/${_sub}/*.cpp ${dir}/${_sub}/*.c)
  endforeach()
  file(GLOB _src CONFIGURE_DEPENDS ${_patterns})
  set(${out} ${_src} PARENT_SCOPE)
endfunction()

function(xrfs_library name dir)
  cmake_parse_arguments(X "SHARED" "" "DEPS;SUBDIRS" ${ARGN})
  xrfs_sources(_src ${dir} ${X_SUBDIRS})
  if(X_SHARED)
    add_library(${name} SHARED ${_src})
  else()
    add_library(${name} STATIC ${_src})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR})
  if(X_DEPS)
    target_link_libraries(${name} PUBLIC ${X_DEPS})
  endif()
endfunction()

# One test binary per test folder: every .cpp of tests/<dir> and of the
# subfolders named in SUBDIRS, linked with the shared test support (its main
# sets up a private host folder and root).
function(xrfs_test_dir dir)
  cmake_parse_arguments(X "" "" "DEPS;SUBDIRS" ${ARGN})
  string(REPLACE "/" "_" _name "test_${dir}")
  set(_name ${_name} PARENT_SCOPE)
  xrfs_sources(_src ${PROJECT_SOURCE_DIR}/tests/${dir} ${X_SUBDIRS})
  if(NOT _src)
    return()
  endif()
  add_executable(${_name} ${_src})
  target_link_libraries(${_name} PRIVATE xrfs_test_support ${X_DEPS} GTest::gtest GTest::gmock)
  gtest_discover_tests(${_name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "XRFS_TEST_BINARY=${_name}")
endfunction()
