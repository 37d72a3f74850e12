// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/TimerSlack.h"

#include <sys/prctl.h>

// Sets the slack through prctl; 0 restores the thread's default slack.
bool SetOwnTimerSlackNs(unsigned long nNs)
{
    return ::prctl(PR_SET_TIMERSLACK, nNs, 0, 0, 0) == 0;
}
