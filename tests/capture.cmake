tolvane_add_test(test_capture SOURCES test_capture.cpp LIBS capture LABELS threads)
