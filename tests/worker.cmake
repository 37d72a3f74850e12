# SPDX-License-Identifier: GPL-3.0-or-later
tolvane_add_test(test_package_framer SOURCES test_package_framer.cpp LIBS server LABELS server)
tolvane_add_test(test_server_thread SOURCES test_server_thread.cpp LIBS server LABELS threads)
tolvane_add_test(test_answers SOURCES test_answers.cpp LIBS server protocol LABELS threads)
