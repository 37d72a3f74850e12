# SPDX-License-Identifier: GPL-3.0-or-later
tolvane_add_test(test_socket SOURCES test_socket.cpp LIBS platform LABELS platform)
tolvane_add_test(test_listen_address SOURCES test_listen_address.cpp LIBS platform LABELS platform)
