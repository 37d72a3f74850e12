// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A field of /proc/self/status in kilobytes ("VmHWM", "VmRSS"); -1 when it is missing.
long ReadProcStatusKb(const char* pszField);
