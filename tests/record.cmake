# SPDX-License-Identifier: GPL-3.0-or-later
# Recording from the window: the dialog's own recorder read back with tshark and the
# dissector, replayed into the real console server; and --record in window mode.
find_package(Qt6 REQUIRED COMPONENTS Test)
if(TARGET tolvane)
  tolvane_add_test(test_record_window OWN_MAIN
                   SOURCES test_record_window.cpp QtGTestMain.cpp
                   LIBS ui Qt6::Test
                   LABELS threads)
  add_dependencies(test_record_window tolvane tolvane-send)
  target_compile_definitions(test_record_window PRIVATE
    TOLVANE_EXE="$<TARGET_FILE:tolvane>" TOLVANE_SEND_PATH="$<TARGET_FILE:tolvane-send>"
    TOLVANE_DISSECTOR="${PROJECT_SOURCE_DIR}/res/wireshark/tolvane.lua")
endif()
