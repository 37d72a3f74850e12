// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <map>

// CPU seconds (user + system) of every thread of this process, by thread id.
std::map<int, double> ThreadCpuSeconds();

// The id of the calling thread.
int CurrentThreadId();
