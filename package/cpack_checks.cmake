# Run by cpack before it makes the package (CPACK_PROJECT_CONFIG_FILE). Without
# dpkg-shlibdeps CPack would leave pcsim's libraries out of Depends, silently.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(RATEKIT_SHLIBDEPS dpkg-shlibdeps)
  if(NOT RATEKIT_SHLIBDEPS)
    message(FATAL_ERROR "ratekit: dpkg-shlibdeps is needed to work out the package's Depends "
                        "(apt-get install dpkg-dev)")
  endif()
endif()
