// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Graph window over a session of `nPackages` from 63 connections, offscreen: the time
// to draw the whole session, and the slowest of ten zoom steps and of five pan steps, each
// with its repaint. Returns whether the targets were met.
bool RunGraphWholeSession(int nDataBytes, long long nPackages);

// A 63-client flood of 16-byte packages into the window with its session, with the Graph
// closed and with the Graph open and following, taken in turn over three rounds each.
// Returns whether the open Graph kept the flood's rate and the GUI's lateness in bounds.
bool RunGraphUnderFlood(long long nPackages, int nTimeoutMs);
