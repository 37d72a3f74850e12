#pragma once

// Takes back the signals pending on a wake descriptor (an eventfd or a pipe) without ever
// blocking, so that a wait watching it does not return again for the same signal.
void ConsumeWakeSignal(int nWakeFd);
