# What an installation holds besides the programs, the DOS programs and the
# manual pages (their own CMakeLists install those), and the Debian package that
# CPack makes of it: `cpack -G DEB` in the build tree writes ratekit_VERSION_ARCH.deb.
# Included by the top level, where CPack must be included.
set(RATEKIT_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(RATEKIT_MAINTAINER "ratekit maintainers <ratekit@example.org>" CACHE STRING
    "the Debian package's Maintainer field")

set(doc_dir ${CMAKE_BINARY_DIR}/package-doc)
add_custom_command(OUTPUT ${doc_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${doc_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${RATEKIT_PACKAGE_DIR}/changelog ${doc_dir}/changelog
  COMMAND ${RATEKIT_GZIP} -9 -n -f ${doc_dir}/changelog
  DEPENDS ${RATEKIT_PACKAGE_DIR}/changelog VERBATIM)
add_custom_target(ratekit_package_doc ALL DEPENDS ${doc_dir}/changelog.gz)

# The README shows the timeline picture beside it, so the picture goes with it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/ratepin2-timeline.svg
              ${RATEKIT_PACKAGE_DIR}/copyright
              ${doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
# Lintian's statically-linked-binary error, answered for the static tools (the
# file says why they are static); a dynamic build has nothing to answer.
if(RATEKIT_STATIC_TOOLS)
  install(FILES ${RATEKIT_PACKAGE_DIR}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ratekit)
endif()

set(CPACK_PACKAGE_NAME ratekit)
set(CPACK_PACKAGE_VENDOR "the ratekit authors")
set(CPACK_PACKAGE_CONTACT "${RATEKIT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hold a PC serial port at 38400 baud while a command runs")
set(CPACK_PACKAGE_DESCRIPTION
    "ratekit is a small kit for a PC serial port that must stay at a fixed rate.
ratepin1 and ratepin2 hold COM1 or COM2 at 38400 baud while one command runs,
rewriting the UART's divisor latch on every timer tick; rateshow1 and rateshow2
show the rate a port is set to; spdset38 and spdset19 write a speed text into
the two speed fields of a data file.
.
The tools reach a simulated PC shared by every process of the kit (with its
console, pcsim), real serial devices through termios, or the PC's own UART
registers. The same sources also build as DOS programs, which the package
carries when they were built.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Lintian's one remaining note is of the info level, not a warning:
# hardening-no-fortify-functions for pcsim. The build sets no _FORTIFY_SOURCE
# (it needs an optimising build and clashes with compilers that set it); a
# packager's CPPFLAGS from dpkg-buildflags add it.
set(CPACK_STRIP_FILES ON)
set(CPACK_RATEKIT_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${RATEKIT_PACKAGE_DIR}/cpack_strip.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RATEKIT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The six tools are linked statically and need no library; pcsim is linked
# dynamically, and dpkg-shlibdeps (dpkg-dev) finds what it needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${RATEKIT_PACKAGE_DIR}/cpack_checks.cmake)
include(CPack)
