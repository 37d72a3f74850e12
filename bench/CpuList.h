#pragma once

#include <string>

// Keeps this process, and every thread and child it starts from now on, on the CPUs of
// `pszList` ("0-3,8"). False with `error` set when the list is malformed or refused.
bool PinToCpus(const char* pszList, std::string& error);

// Cores online, memory installed and the processor's name, for the header of a report.
std::string MachineSize();
