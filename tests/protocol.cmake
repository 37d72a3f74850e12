# SPDX-License-Identifier: GPL-3.0-or-later
tolvane_add_test(test_row_texts SOURCES test_row_texts.cpp LIBS protocol LABELS protocol)
tolvane_add_test(test_response_rules SOURCES test_response_rules.cpp LIBS protocol LABELS protocol)
target_compile_definitions(test_response_rules PRIVATE
                           TOLVANE_EXAMPLES="${PROJECT_SOURCE_DIR}/res/examples")
tolvane_add_test(test_stream_checks SOURCES test_stream_checks.cpp LIBS protocol LABELS protocol)
tolvane_add_test(test_layouts SOURCES test_layouts.cpp LIBS protocol LABELS protocol)
