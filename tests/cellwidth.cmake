tolvane_add_test(test_cell_width_meter OWN_MAIN SOURCES test_cell_width_meter.cpp table_main.cpp
                 LIBS ui LABELS ui)
