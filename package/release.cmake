# The release this tree is. The version is the project's (the top CMakeLists.txt,
# its one place); the Debian changelog's latest entry must be for it, and that
# entry's date is the release date the manual pages carry. Sets
# RATEKIT_RELEASE_DATE (YYYY-MM-DD).
set(changelog ${CMAKE_CURRENT_LIST_DIR}/changelog)
file(STRINGS ${changelog} heading REGEX "^ratekit \\(" LIMIT_COUNT 1)
file(STRINGS ${changelog} trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT heading MATCHES "^ratekit \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "package/changelog: the latest entry is \"${heading}\"; give version "
                      "${PROJECT_VERSION} (the project's) an entry at the top")
endif()
if(NOT trailer MATCHES ", ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "package/changelog: no date in the latest entry's line \"${trailer}\"")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
if(month LESS 0)
  message(FATAL_ERROR "package/changelog: no month \"${CMAKE_MATCH_2}\" in \"${trailer}\"")
endif()
math(EXPR month "${month} + 1")
if(month LESS 10)
  set(month 0${month})
endif()
if(day LESS 10)
  math(EXPR day "${day}")  # "05" and "5" alike
  set(day 0${day})
endif()
set(RATEKIT_RELEASE_DATE ${year}-${month}-${day})
