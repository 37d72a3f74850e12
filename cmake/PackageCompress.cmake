# SPDX-License-Identifier: GPL-3.0-or-later
# Run by CPack on its staging folder before it packs it: Debian keeps manual pages and the
# changelog compressed (gzip -9n: no time stamp nor name inside, so builds stay the same),
# while `cmake --install` leaves them as they are.
file(GLOB pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man*/*")
file(GLOB changelogs "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/*/changelog")
foreach(file ${pages} ${changelogs})
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${file}")
  endif()
endforeach()
