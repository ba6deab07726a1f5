# The table harness every benchmark program prints its rows with.
add_library(xrbench_harness STATIC ${CMAKE_CURRENT_SOURCE_DIR}/harness/bench_table.cpp)
target_include_directories(xrbench_harness PUBLIC ${PROJECT_SOURCE_DIR})
