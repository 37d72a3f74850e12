# SPDX-License-Identifier: GPL-3.0-or-later
find_package(Qt6 REQUIRED COMPONENTS Test)
tolvane_add_test(test_package_table OWN_MAIN SOURCES test_package_table.cpp QtGTestMain.cpp
                 LIBS ui Qt6::Test LABELS ui)
tolvane_add_test(test_qt_window_ops OWN_MAIN SOURCES test_qt_window_ops.cpp QtGTestMain.cpp
                 LIBS ui Qt6::Test LABELS threads)
