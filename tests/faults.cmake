# Misbehaving clients and a system that runs short, against the real worker on loopback.
tolvane_add_test(test_faults SOURCES test_faults.cpp LIBS server LABELS threads)
