# The demo session's driver (scripts/demo.sh): xrfs-demo-driver runs one step
# of the session per process over the real window classes of one program,
# pressing its controls by their object names. Each step is compiled against
# its own program's headers only, since the programs have headers of the same
# names (qt_env.h, resource.h).
find_package(Qt6 COMPONENTS Widgets Test REQUIRED)
set(_demo ${CMAKE_CURRENT_SOURCE_DIR}/support/demo)
add_library(xrfs_demo_hand STATIC ${_demo}/hand.cpp ${_demo}/hand.h ${_demo}/steps.h)
set_target_properties(xrfs_demo_hand PROPERTIES AUTOMOC ON)
target_include_directories(xrfs_demo_hand PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}
                                                 ${PROJECT_SOURCE_DIR}/lib)
target_link_libraries(xrfs_demo_hand PUBLIC xrqtcommon winsim Qt6::Widgets Qt6::Test)

set(_demo_steps "labeler|$<LINK_LIBRARY:WHOLE_ARCHIVE,xrlabel_ui>" "fsmlist|xrntfsmlist_ui" "console|xradmin_ui"
                "client|xrntclnt2_ui" "versions|xrversions")
set(_demo_step_libs)
foreach(_entry ${_demo_steps})
  string(REPLACE "|" ";" _parts "${_entry}")
  list(GET _parts 0 _step)
  list(GET _parts 1 _ui)
  add_library(xrfs_demo_${_step} STATIC ${_demo}/step_${_step}.cpp)
  target_link_libraries(xrfs_demo_${_step} PRIVATE ${_ui} xrfs_demo_hand)
  list(APPEND _demo_step_libs xrfs_demo_${_step})
endforeach()

add_executable(xrfs-demo-driver ${_demo}/main.cpp)
target_link_libraries(xrfs-demo-driver PRIVATE ${_demo_step_libs} xrfs_demo_hand)

