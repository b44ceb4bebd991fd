# A library of the cross build for macOS seen as its headers only: the folder of
# host headers that cmake/zig-macos.cmake staged (gtest/, gmock/, nlohmann/,
# benchmark/ and nothing else of the host's /usr/include).
include_guard(GLOBAL)
function(pemble_header_only name)
  if(NOT PEMBLE_MAC_HOST_HEADERS)
    message(FATAL_ERROR "${name}: these packages serve the cross build for macOS only (cmake/zig-macos.cmake)")
  endif()
  if(NOT TARGET ${name})
    add_library(${name} INTERFACE IMPORTED)
    target_include_directories(${name} SYSTEM INTERFACE ${PEMBLE_MAC_HOST_HEADERS})
    if(ARGC GREATER 1)
      target_link_libraries(${name} INTERFACE ${ARGV1})
    endif()
  endif()
endfunction()
