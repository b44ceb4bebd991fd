# The cross build for macOS (cmake/zig-macos.cmake) has no Core Audio frameworks
# to link against: the audio library's null backend takes Core Audio's place and
# the frameworks leave the link. What links then proves that every other symbol
# the program uses, every system call among them, exists in macOS's libSystem.
# The binary is a check and never shipped.
if(NOT APPLE OR NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "PEMBLE_MAC_LINK_CHECK is for the cross build for macOS only")
endif()

set_source_files_properties(${PROJECT_SOURCE_DIR}/src/platform/miniaudio_impl.c DIRECTORY src
  PROPERTIES COMPILE_DEFINITIONS MA_ENABLE_NULL)
foreach(_property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
  get_target_property(_libraries pemble_platform ${_property})
  list(FILTER _libraries EXCLUDE REGEX "^-framework ")
  set_target_properties(pemble_platform PROPERTIES ${_property} "${_libraries}")
endforeach()
