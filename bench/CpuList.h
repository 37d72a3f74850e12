// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sched.h>

#include <string>

// Keeps this process, and every thread and child it starts from now on, on the CPUs of
// `pszList` ("0-3,8"). False with `error` set when the list is malformed or refused.
bool PinToCpus(const char* pszList, std::string& error);

// Children spawned inside a CSenderCpus scope run on the CPUs of `pszList` instead; false
// with `error` set when the list is malformed.
bool SetSenderCpus(const char* pszList, std::string& error);

// Puts the calling thread on the sender CPUs, if any were set, for as long as it lives, so
// that a child spawned meanwhile starts there with every thread it makes.
class CSenderCpus {
public:
    CSenderCpus();
    ~CSenderCpus();
    CSenderCpus(const CSenderCpus&) = delete;
    CSenderCpus& operator=(const CSenderCpus&) = delete;

private:
    bool m_bSwitched = false;
    cpu_set_t m_saved;
};

// Cores online, memory installed and the processor's name, for the header of a report.
std::string MachineSize();
