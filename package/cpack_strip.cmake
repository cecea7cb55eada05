# Run by cpack on the staged files before it packs them (CPACK_PRE_BUILD_SCRIPTS),
# after CPACK_STRIP_FILES has stripped the programs: the compilers' .comment
# section is of no use in a package either (lintian: binary-has-unneeded-section).
file(GLOB_RECURSE programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*)
foreach(program ${programs})
  execute_process(COMMAND ${CPACK_RATEKIT_OBJCOPY} --remove-section=.comment ${program}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ratekit: objcopy --remove-section=.comment ${program} failed")
  endif()
endforeach()
