# SPDX-License-Identifier: GPL-3.0-or-later
# Misbehaving clients and a system that runs short, against the real worker on loopback.
tolvane_add_test(test_faults SOURCES test_faults.cpp LIBS server LABELS threads)
# A long run with flat memory (about a second); the ASan stage runs it under LeakSanitizer.
tolvane_add_test(test_soak SOURCES test_soak.cpp LIBS server LABELS soak)
