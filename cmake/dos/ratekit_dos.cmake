# The DOS build: the tools as .COM programs, made by a sub-build (this folder's
# CMakeLists.txt) with the host g++ in 16-bit mode. Included by the top level
# after the tools, whose ratekit_tool(... DOSNAME NAME) calls give the programs,
# their sources and their constants. RATEKIT_DOS is ON where the toolchain works
# here; with it OFF nothing of this is built and the DOSBox tests skip.

include(ExternalProject)

set(RATEKIT_DOS_DIR ${CMAKE_BINARY_DIR}/dos)
set(RATEKIT_DOS_BIN_DIR ${RATEKIT_DOS_DIR}/bin)

find_program(RATEKIT_DOS_LD NAMES ld)
find_program(RATEKIT_DOS_OBJCOPY NAMES objcopy)

# Whether g++ -m16, ld's i386 emulation and objcopy are all at hand.
function(ratekit_dos_probe result)
  set(${result} OFF PARENT_SCOPE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT RATEKIT_DOS_LD OR NOT RATEKIT_DOS_OBJCOPY)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/ratekit_dos_probe)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/probe.cpp "int probe(int a) { return a + 1; }\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m16 -ffreestanding -nostdinc -c probe.cpp -o probe.o
    WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    return()
  endif()
  execute_process(COMMAND ${RATEKIT_DOS_LD} -m elf_i386 -r probe.o -o probe2.o
    WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${result} ON PARENT_SCOPE)
  endif()
endfunction()

if(NOT DEFINED RATEKIT_DOS)
  ratekit_dos_probe(ratekit_dos_works)
  message(STATUS "DOS build (g++ -m16): ${ratekit_dos_works}")
  option(RATEKIT_DOS "build the DOS .COM programs with g++ -m16 and test them in DOSBox"
    ${ratekit_dos_works})
endif()

if(RATEKIT_DOS)
  # One line per program for the sub-build, with the tool's own sources and
  # constants; bracket arguments keep the quotes of the string constants.
  set(list "# Written by cmake/dos/ratekit_dos.cmake: the tools' DOS programs.\n")
  set(byproducts "")
  get_property(tools GLOBAL PROPERTY RATEKIT_TOOLS)
  foreach(tool ${tools})
    get_target_property(dosname ${tool} RATEKIT_DOSNAME)
    if(NOT dosname)
      continue()
    endif()
    get_target_property(sources ${tool} RATEKIT_DOS_SOURCES)
    get_target_property(defines ${tool} RATEKIT_DOS_DEFINES)
    string(APPEND list "ratekit_dos_program(${dosname}\n  SOURCES")
    foreach(s ${sources})
      string(APPEND list " [==[${s}]==]")
    endforeach()
    string(APPEND list "\n  DEFINES")
    foreach(d ${defines})
      string(APPEND list " [==[${d}]==]")
    endforeach()
    string(APPEND list ")\n")
    list(APPEND byproducts ${RATEKIT_DOS_BIN_DIR}/${dosname}.COM)
  endforeach()
  # Rewritten only when it changes, so the sub-build does not configure again.
  file(WRITE ${RATEKIT_DOS_DIR}/tools.cmake.new "${list}")
  configure_file(${RATEKIT_DOS_DIR}/tools.cmake.new ${RATEKIT_DOS_DIR}/tools.cmake COPYONLY)

  ExternalProject_Add(ratekit_dos
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/dos
    BINARY_DIR ${RATEKIT_DOS_DIR}/build
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/dos/toolchain.cmake
      -DRATEKIT_DOS_CXX=${CMAKE_CXX_COMPILER}
      -DRATEKIT_DOS_LD=${RATEKIT_DOS_LD}
      -DRATEKIT_DOS_OBJCOPY=${RATEKIT_DOS_OBJCOPY}
      -DRATEKIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DRATEKIT_DOS_TOOLS=${RATEKIT_DOS_DIR}/tools.cmake
      -DRATEKIT_DOS_BIN_DIR=${RATEKIT_DOS_BIN_DIR}
      -DRATEKIT_WERROR=${RATEKIT_WERROR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${byproducts})
  # A DOS user copies them from here; they are data to Linux, not programs.
  install(FILES ${byproducts} DESTINATION ${CMAKE_INSTALL_DATADIR}/ratekit/dos)
endif()
