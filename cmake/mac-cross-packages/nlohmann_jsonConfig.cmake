# The cross build for macOS (cmake/zig-macos.cmake): nlohmann-json is headers only anyway.
include(${CMAKE_CURRENT_LIST_DIR}/header_only.cmake)
pemble_header_only(nlohmann_json::nlohmann_json)
