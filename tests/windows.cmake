# SPDX-License-Identifier: GPL-3.0-or-later
# The windows of their own on a screen of 3200x2000 pixels at scale factor 2: 1600x1000 to
# place them in.
if(TARGET ui)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(test_windows test_windows.cpp QtGTestMain.cpp)
  target_link_libraries(test_windows PRIVATE ui session server Qt6::Test test_support GTest::gtest)
  gtest_discover_tests(test_windows DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QT_SCALE_FACTOR=2"
                                  ENVIRONMENT_MODIFICATION
                                  "QT_QPA_PLATFORM=set:offscreen:configfile=${CMAKE_CURRENT_SOURCE_DIR}/screen-1600x1000-at-2.json"
                                  LABELS "threads")
endif()
