# SPDX-License-Identifier: GPL-3.0-or-later
# Turns a manual page's source into roff:
#   cmake -DSCDOC=/usr/bin/scdoc -DINPUT=page.1.scd -DOUTPUT=page.1 -P Scdoc.cmake
# The page is written whole or not at all, so that a failed run leaves no page that make
# would take for up to date.
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}.part"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "scdoc could not read ${INPUT}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
