# SPDX-License-Identifier: GPL-3.0-or-later
if(TARGET ui)
  find_package(Qt6 REQUIRED COMPONENTS Test Charts)
  tolvane_add_test(test_graph_window OWN_MAIN SOURCES test_graph_window.cpp QtGTestMain.cpp
                   LIBS ui session server Qt6::Test LABELS threads)
endif()
