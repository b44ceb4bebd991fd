# The cross build for macOS (cmake/zig-macos.cmake) compiles the benchmarks and
# does not link them: Google Benchmark is its headers only.
include(${CMAKE_CURRENT_LIST_DIR}/header_only.cmake)
pemble_header_only(benchmark::benchmark)
pemble_header_only(benchmark::benchmark_main benchmark::benchmark)
