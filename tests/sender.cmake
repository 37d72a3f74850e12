# SPDX-License-Identifier: GPL-3.0-or-later
tolvane_add_test(test_sender SOURCES test_sender.cpp LIBS platform LABELS sender)
add_dependencies(test_sender tolvane-send)
target_compile_definitions(test_sender PRIVATE TOLVANE_SEND_PATH="$<TARGET_FILE:tolvane-send>")
