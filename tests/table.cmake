find_package(Qt6 REQUIRED COMPONENTS Test)
tolvane_add_test(test_package_table OWN_MAIN SOURCES test_package_table.cpp table_main.cpp
                 LIBS ui Qt6::Test LABELS ui)
tolvane_add_test(test_qt_window_ops OWN_MAIN SOURCES test_qt_window_ops.cpp table_main.cpp
                 LIBS ui Qt6::Test LABELS threads)
