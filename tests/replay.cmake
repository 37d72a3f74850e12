# SPDX-License-Identifier: GPL-3.0-or-later
# Captures written by text2pcap, read by the dissector in tshark and replayed into the real
# console server.
tolvane_add_test(test_dissector SOURCES test_dissector.cpp LIBS protocol PkgConfig::PCAP
                 LABELS sender)
target_compile_definitions(test_dissector PRIVATE
  TOLVANE_DISSECTOR="${PROJECT_SOURCE_DIR}/res/wireshark/tolvane.lua"
  TOLVANE_INSTALLED_DISSECTOR="${WIRESHARK_PREFIX}/${TOLVANE_DISSECTOR_DIR}/tolvane.lua")
if(TARGET tolvane)
  tolvane_add_test(test_replay SOURCES test_replay.cpp LIBS protocol PkgConfig::PCAP LABELS sender)
  add_dependencies(test_replay tolvane-send tolvane)
  target_compile_definitions(test_replay PRIVATE
    TOLVANE_SEND_PATH="$<TARGET_FILE:tolvane-send>" TOLVANE_EXE="$<TARGET_FILE:tolvane>")
endif()
