# ratekit_tool(NAME SOURCES src... [PORT base] [DEFINES def...] [DOSNAME NAME])
#
# Builds one variant of a tool from the shared tool sources with its own built-in
# constants. Every tool starts in common/linux/tool_start.cpp (standard
# descriptors, privileges). PORT: the tool touches that UART, so the bus is opened
# for it there (a bus that cannot be reached ends it before any output).
# DOSNAME: the same sources and constants also make the DOS program NAME.COM
# (an 8.3 name) in the DOS sub-build (cmake/dos/ratekit_dos.cmake).
function(ratekit_tool name)
  cmake_parse_arguments(T "" "PORT;DOSNAME" "SOURCES;DEFINES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  target_link_libraries(${name} PRIVATE ratekit_common)
  if(NOT T_PORT)
    set(T_PORT 0)
  endif()
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/common/linux/tool_start.cpp)
  target_compile_definitions(${name} PRIVATE RATEKIT_TOOL_PORT=${T_PORT})
  target_link_options(${name} PRIVATE -Wl,--wrap=main)
  if(RATEKIT_STATIC_TOOLS)
    target_link_options(${name} PRIVATE -static)
  endif()
  set_property(GLOBAL APPEND PROPERTY RATEKIT_TOOLS ${name})
  install(TARGETS ${name})
  if(T_DOSNAME)
    set(sources "")
    foreach(s ${T_SOURCES})
      get_filename_component(s "${s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND sources "${s}")
    endforeach()
    set_target_properties(${name} PROPERTIES RATEKIT_DOSNAME "${T_DOSNAME}"
      RATEKIT_DOS_SOURCES "${sources}" RATEKIT_DOS_DEFINES "${T_DEFINES}")
  endif()
endfunction()
