# SPDX-License-Identifier: GPL-3.0-or-later
tolvane_add_test(test_dialog OWN_MAIN
                 SOURCES test_dialog.cpp QtGTestMain.cpp
                 LIBS ui Qt6::Test
                 LABELS threads)
tolvane_add_test(test_listen_dlg OWN_MAIN SOURCES test_listen_dlg.cpp QtGTestMain.cpp
                 LIBS ui platform LABELS dialog)
tolvane_add_test(test_listen_window OWN_MAIN SOURCES test_listen_window.cpp QtGTestMain.cpp
                 LIBS ui platform Qt6::Test LABELS threads)
