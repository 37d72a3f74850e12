# SPDX-License-Identifier: GPL-3.0-or-later
find_package(Qt6 REQUIRED COMPONENTS Test)
tolvane_add_test(test_clients OWN_MAIN SOURCES test_clients.cpp QtGTestMain.cpp
                 LIBS ui server Qt6::Test LABELS threads)
