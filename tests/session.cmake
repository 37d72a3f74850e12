# SPDX-License-Identifier: GPL-3.0-or-later
tolvane_add_test(test_session_store SOURCES test_session_store.cpp LIBS session server LABELS threads)
tolvane_add_test(test_session_filter SOURCES test_session_filter.cpp LIBS session LABELS session)
tolvane_add_test(test_session_files SOURCES test_session_files.cpp LIBS session server LABELS session)
tolvane_add_test(test_session_rates SOURCES test_session_rates.cpp LIBS session server LABELS session)

# Runs the real executable, so it exists only where the executable is built.
if(TARGET tolvane)
  tolvane_add_test(test_session_console SOURCES test_session_console.cpp LIBS session protocol
                   LABELS threads)
  target_compile_definitions(test_session_console PRIVATE TOLVANE_EXE="$<TARGET_FILE:tolvane>"
                             TOLVANE_SEND_PATH="$<TARGET_FILE:tolvane-send>")
  add_dependencies(test_session_console tolvane tolvane-send)
endif()

if(TARGET ui)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  tolvane_add_test(test_history_window OWN_MAIN SOURCES test_history_window.cpp QtGTestMain.cpp
                   LIBS ui session server Qt6::Test LABELS threads)
endif()
tolvane_add_test(test_session_values SOURCES test_session_values.cpp LIBS session LABELS session)
