# SPDX-License-Identifier: GPL-3.0-or-later
# What the installation and the package hold: scripts in tests/install, run on what the build
# made. A test skipped for a missing tool says which one (exit code 77).
set(install_tests ${CMAKE_CURRENT_SOURCE_DIR}/install)

if(TARGET tolvane)
  foreach(program tolvane tolvane-send)
    add_test(NAME man_page_options_${program}
             COMMAND ${install_tests}/man_page_options.sh $<TARGET_FILE:${program}>
                     ${TOLVANE_MAN_DIR}/${program}.1 res/man/${program}.1.scd
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  endforeach()
  add_test(NAME bash_completion
           COMMAND ${install_tests}/completion.sh ${PROJECT_SOURCE_DIR}/res/bash-completion/tolvane
                   $<TARGET_FILE_DIR:tolvane>)
  add_test(NAME version_text
           COMMAND ${install_tests}/version.sh ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}
                   ${PROJECT_SOURCE_DIR}/cmake/WriteVersion.cmake $<TARGET_FILE:tolvane>
                   $<TARGET_FILE:tolvane-send>)
  # CPack builds every target first, so it runs alone: nothing else runs the programs that a
  # stale build might link again meanwhile.
  add_test(NAME debian_package
           COMMAND ${install_tests}/package.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                   ${PROJECT_VERSION})
  set_tests_properties(debian_package PROPERTIES RUN_SERIAL TRUE)
endif()
add_test(NAME desktop_file
         COMMAND sh -c "command -v desktop-file-validate >/dev/null || { echo 'SKIPPED: \
desktop-file-validate is not installed (Debian package desktop-file-utils)'; exit 77; }; \
desktop-file-validate \"$0\" && echo valid" ${PROJECT_SOURCE_DIR}/res/tolvane.desktop)

get_property(install_test_names DIRECTORY PROPERTY TESTS)
list(FILTER install_test_names INCLUDE REGEX
     "^(man_page_options_|bash_completion|version_text|debian_package|desktop_file)")
set_tests_properties(${install_test_names} PROPERTIES LABELS install SKIP_RETURN_CODE 77)
