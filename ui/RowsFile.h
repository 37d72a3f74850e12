// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

// Writes `content` as the whole of the file at `path`, created or truncated. Returns 0, or
// the errno of the call that failed.
int WriteWholeFile(const std::string& path, std::string_view content);
