tolvane_add_test(test_session_store SOURCES test_session_store.cpp LIBS session server LABELS threads)
tolvane_add_test(test_session_filter SOURCES test_session_filter.cpp LIBS session LABELS session)
