# SPDX-License-Identifier: GPL-3.0-or-later
tolvane_add_test(test_capture SOURCES test_capture.cpp LIBS capture LABELS threads)

# Runs the real executable, so it exists only where the executable is built.
if(TARGET tolvane)
  tolvane_add_test(test_capture_console SOURCES test_capture_console.cpp LIBS protocol LABELS threads)
  target_compile_definitions(test_capture_console PRIVATE TOLVANE_EXE="$<TARGET_FILE:tolvane>")
  add_dependencies(test_capture_console tolvane)
endif()
