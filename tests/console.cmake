# SPDX-License-Identifier: GPL-3.0-or-later
find_package(nlohmann_json REQUIRED)
tolvane_add_test(test_console_text SOURCES test_console_text.cpp
                 LIBS console server protocol LABELS console)

# Runs the real executable, so it exists only where the executable is built.
if(TARGET tolvane)
  tolvane_add_test(test_console SOURCES test_console.cpp LIBS protocol nlohmann_json::nlohmann_json
                   LABELS threads)
  target_compile_definitions(test_console PRIVATE TOLVANE_EXE="$<TARGET_FILE:tolvane>"
                                               TOLVANE_PROJECT_VERSION="${PROJECT_VERSION}")
  add_dependencies(test_console tolvane)
endif()
if(TARGET tolvane)
  tolvane_add_test(test_listen_console SOURCES test_listen_console.cpp
                   LIBS session protocol nlohmann_json::nlohmann_json LABELS threads)
  target_compile_definitions(test_listen_console PRIVATE TOLVANE_EXE="$<TARGET_FILE:tolvane>")
  add_dependencies(test_listen_console tolvane)
endif()
