# SPDX-License-Identifier: GPL-3.0-or-later
tolvane_add_test(test_error_log SOURCES test_error_log.cpp LIBS server LABELS server)
tolvane_add_test(test_refusal_log SOURCES test_refusal_log.cpp LIBS server LABELS server)
