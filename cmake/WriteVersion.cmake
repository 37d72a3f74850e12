# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the header that names the version both programs print:
#   cmake -DSOURCE_DIR=... -DVERSION=1.1.0 -DOUTPUT=.../TolvaneVersion.h -P WriteVersion.cmake
# Built from a git checkout, the version is followed by the commit ("1.1.0 (git 1a2b3c4-dirty)");
# from a tree without .git it is the version alone. The header is rewritten only when its text
# changes, so that a build after an unchanged commit compiles nothing again.

set(text "${VERSION}")
find_package(Git QUIET)
if(GIT_FOUND)
  # The tree must be the checkout's top itself: an unpacked source tree that happens to lie
  # inside some other repository is not that repository's commit.
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE topResult ERROR_QUIET)
  if(topResult EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(topResult EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE describeResult ERROR_QUIET)
    if(describeResult EQUAL 0 AND NOT commit STREQUAL "")
      set(text "${VERSION} (git ${commit})")
    endif()
  endif()
endif()

set(content "// Written by the build (cmake/WriteVersion.cmake); do not edit.
#pragma once

#define TOLVANE_VERSION \"${text}\"
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
