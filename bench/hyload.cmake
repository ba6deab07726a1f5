# The administration library under load while the stand-in peer (run as the
# xrfs-standin program) switches its fault knobs. Built in the tsan preset
# too, where CI runs it for races and descriptors.
file(GLOB _hyload_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/hyload/*.cpp)
add_executable(hyadmin_load ${_hyload_src})
target_include_directories(hyadmin_load PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(hyadmin_load PRIVATE hyadmin_static xrbench_harness)
target_compile_definitions(hyadmin_load PRIVATE XRFS_STANDIN_PATH="$<TARGET_FILE:xrfs-standin>")
add_dependencies(hyadmin_load xrfs-standin)
