# The cross build for macOS (cmake/zig-macos.cmake) compiles the tests and does
# not link them: GoogleTest is its headers only.
include(${CMAKE_CURRENT_LIST_DIR}/header_only.cmake)
pemble_header_only(GTest::gtest)
pemble_header_only(GTest::gtest_main GTest::gtest)
pemble_header_only(GTest::gmock GTest::gtest)
pemble_header_only(GTest::gmock_main GTest::gmock)
