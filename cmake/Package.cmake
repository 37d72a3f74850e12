# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package, built by `cpack` in the build folder (`./setup.sh package`):
# build/tolvane_VERSION_amd64.deb with what `cmake --install` installs below /usr.
set(TOLVANE_MAINTAINER "Tolvane developers <developers@tolvane.example>"
    CACHE STRING "The package's Maintainer field")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP server that shows the packages its clients send")
set(CPACK_PACKAGE_DESCRIPTION
    "Tolvane is a TCP server for testing devices and programs that send framed
binary records (packages: a 24-byte header, then the data bytes). Every
package a client sends becomes a table row with its type, tag, package
numbers, lengths and data in hexadecimal, in a window or, with --console, on
standard output.
.
It keeps every package of a session in an SQLite file, with a History window
to search it, records the traffic as pcap and answers packages by response
rules. It comes with tolvane-send, a client that sends packages or replays a
capture, and with a Wireshark dissector for the package format.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries linked are found by dpkg-shlibdeps; the window also needs Qt's platform plugins,
# which nothing links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian keeps manual pages and changelogs compressed; `cmake --install` leaves them plain.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageCompress.cmake)
include(CPack)
