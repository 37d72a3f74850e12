#pragma once

#include <string>

#include "console/ConsoleRows.h"

// What a console run is started with; the command line fills it.
struct ConsoleOptions {
    int nPort = 502;  // as the port field reads it; the port is its low 16 bits
    bool bResponse = false;
    std::string strRecordPath;  // the capture file; "" records nothing
    ConsoleFormat format = ConsoleFormat::Tsv;
    int nWorkers = 0;  // receive workers; 0: one per core available, at most 8
};
