# SPDX-License-Identifier: GPL-3.0-or-later
tolvane_add_test(test_cell_width_meter OWN_MAIN SOURCES test_cell_width_meter.cpp QtGTestMain.cpp
                 LIBS ui LABELS ui)
