# Rules of the cross build for macOS (cmake/zig-macos.cmake) that must come after
# the compiler's own: executables link with ld64.lld itself, so LINKER: options
# reach it as they are.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_LINK_EXECUTABLE "${PEMBLE_MAC_LINK}")
  set(CMAKE_${_lang}_LINKER_WRAPPER_FLAG "")
  set(CMAKE_${_lang}_LINKER_WRAPPER_FLAG_SEP "")
endforeach()
