// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sender/SendClient.h"

// The one-line report of a run over every connection's result.
std::string SendSummary(const std::vector<std::unique_ptr<SendClient>>& clients,
                        SendClock::time_point start, bool bLatency);
std::string SendSummary(const std::vector<const ClientResult*>& results,
                        SendClock::time_point start, bool bLatency);
