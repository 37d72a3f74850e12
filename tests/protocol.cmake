tolvane_add_test(test_row_texts SOURCES test_row_texts.cpp LIBS protocol LABELS protocol)
