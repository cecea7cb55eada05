# The DOS programs the DOSBox tests run besides the tools (built by the DOS
# sub-build, cmake/dos/CMakeLists.txt, into the same folder as the tools).
set(p ${RATEKIT_SOURCE_DIR}/tests/dos/programs)
ratekit_dos_program(ARGSHOW SOURCES ${p}/argshow.cpp)
ratekit_dos_program(RATECHK SOURCES ${p}/ratechk.cpp)
ratekit_dos_program(VECSHOW SOURCES ${p}/vecshow.cpp)
ratekit_dos_program(MEMSHOW SOURCES ${p}/memshow.cpp)
ratekit_dos_program(BRKTEST SOURCES ${p}/brktest.cpp ${RATEKIT_SOURCE_DIR}/ratepin/guard.cpp
  DEFINES RATEPIN_PORT=0x2F8)
target_include_directories(BRKTEST_elf PRIVATE ${RATEKIT_SOURCE_DIR}/ratepin)
ratekit_dos_program(CONBLOCK SOURCES ${p}/conblock.cpp)
ratekit_dos_program(SCRSHOW SOURCES ${p}/scrshow.cpp)
ratekit_dos_program(WAITTICK SOURCES ${p}/waittick.cpp)
ratekit_dos_program(FMTSHOW SOURCES ${p}/fmtshow.cpp)
ratekit_dos_program(RUNWITH SOURCES ${p}/runwith.cpp)
