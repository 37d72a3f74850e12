#pragma once

#include <vector>

#include "SendClient.h"

// Drives several connections on the calling thread until each one is done.
void RunClientGroup(const std::vector<SendClient*>& clients, SendClock::time_point start);
