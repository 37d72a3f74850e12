/*
 * Reads pending signals away in steps of up to 64 bytes, polling with zero timeout before each.
 */
#include "WakeSignal.h"

#include <poll.h>
#include <unistd.h>

void ConsumeWakeSignal(int nWakeFd)
{
    if (nWakeFd < 0)
        return;
    pollfd wake{nWakeFd, POLLIN, 0};
    while (::poll(&wake, 1, 0) == 1 && (wake.revents & POLLIN)) {
        unsigned char drain[64];
        if (::read(nWakeFd, drain, sizeof drain) <= 0)
            return;
    }
}
