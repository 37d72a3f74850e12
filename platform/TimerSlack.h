// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: affects only the calling thread.

// How late the kernel may wake the calling thread from a timed sleep or wait (its timer
// slack, 50 us by default), in nanoseconds. Returns whether it was set.
bool SetOwnTimerSlackNs(unsigned long nNs);
