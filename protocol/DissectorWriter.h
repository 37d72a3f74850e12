// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

class PackageLayouts;

// res/wireshark/tolvane.lua as it was built in.
extern const char* const kShippedDissector;

// The shipped dissector with the fields of every layout as tolvane.value.NAME, in their
// Wireshark types (integers with the names as value strings, scaled numbers and floats as
// doubles, texts as strings, hex as bytes), shown where a layout matches a package.
// False with one line in `error` when two fields of one name would need two types.
bool DissectorText(const PackageLayouts& layouts, std::string& text, std::string& error);
// The same, written to `path`; the error names the path and the system's reason.
bool WriteDissector(const PackageLayouts& layouts, const std::string& path, std::string& error);
