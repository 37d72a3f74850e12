// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: filled on the main thread by the command line; read-only afterwards.

#include <memory>
#include <string>

#include "console/ConsoleRows.h"
#include "platform/AllowList.h"
#include "platform/ListenAddress.h"

class PackageLayouts;
class ResponseRules;

// What a front end is started with; the command line fills it, and hands the whole of it to
// the front end it starts: the console reads every field, the window its record path,
// workers, session, responses, listening address and allow-list.
struct RunOptions {
    int nPort = 502;  // as the port field reads it; the port is its low 16 bits
    std::string strPortText;  // the text nPort was read from; "" for the default
    bool bResponse = false;
    std::string strRecordPath;  // the capture file; "" records nothing
    // The session file; "" keeps none in the console and the default one in the window.
    std::string strSessionPath;
    bool bNoSession = false;  // the window keeps no session
    // The rules of --responses, parsed already; they turn answering on. None: zero bytes.
    std::shared_ptr<const ResponseRules> pRules;
    std::string strResponsesPath;
    // The layouts of --layouts, parsed already: csv and jsonl rows, the session and the
    // window's Details show the data bytes' values by them. None: the data in hex only.
    std::shared_ptr<const PackageLayouts> pLayouts;
    std::string strLayoutsPath;
    ConsoleFormat format = ConsoleFormat::Tsv;
    int nWorkers = 0;  // receive workers; 0: one per core available, at most 4
    // --listen as given ("" for every IPv4 address), and as read: its address, and the port
    // when the text gave one (nPort holds it then).
    std::string strListenText;
    ListenAddress listen;
    AllowList allow;  // --allow; empty: everyone is served
};
