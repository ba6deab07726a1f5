# CRC-32C: the library's table method against the processor's instruction.
# The instruction's loop is compiled with -msse4.2 in its own file only.
add_executable(bench_crc ${CMAKE_CURRENT_SOURCE_DIR}/crc/crc_bench.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/crc/crc32c_sse42.cpp)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/crc/crc32c_sse42.cpp
                            PROPERTIES COMPILE_OPTIONS "-msse4.2")
target_link_libraries(bench_crc PRIVATE xrdisks xrbench_harness)
