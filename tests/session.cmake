tolvane_add_test(test_session_store SOURCES test_session_store.cpp LIBS session server LABELS threads)
tolvane_add_test(test_session_filter SOURCES test_session_filter.cpp LIBS session LABELS session)

# Runs the real executable, so it exists only where the executable is built.
if(TARGET tolvane)
  tolvane_add_test(test_session_console SOURCES test_session_console.cpp LIBS session protocol
                   LABELS threads)
  target_compile_definitions(test_session_console PRIVATE TOLVANE_EXE="$<TARGET_FILE:tolvane>")
  add_dependencies(test_session_console tolvane)
endif()
