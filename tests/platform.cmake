tolvane_add_test(test_socket SOURCES test_socket.cpp LIBS platform LABELS platform)
