# SPDX-License-Identifier: GPL-3.0-or-later
# Turns a manual page's source into roff:
#   cmake -DSCDOC=/usr/bin/scdoc -DINPUT=page.1.scd -DOUTPUT=page.1 -P Scdoc.cmake
# The page's date is that of its source's last commit (else of the file), not of the build, so
# that the same source gives the same page. The page is written whole or not at all, so that a
# failed run leaves no page that make would take for up to date.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    get_filename_component(dir "${INPUT}" DIRECTORY)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${dir}" log -1 --format=%ct -- "${INPUT}"
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${INPUT}" epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}.part"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "scdoc could not read ${INPUT}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
