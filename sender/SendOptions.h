// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Everything a run of tolvane-send needs, taken from its command line.
struct SendOptions {
    std::string strHost = "127.0.0.1";
    std::string strSource;            // --source: the local address to send from
    std::uint16_t port = 502;
    std::uint16_t type = 1;
    std::string strTag = "tolvane-send";
    std::uint16_t totalPackages = 0;  // 0: the current number is not wrapped
    std::uint16_t firstCurrent = 1;
    std::uint32_t nSkip = 0;          // every nSkip-th current number is left out; 0: none
    std::vector<unsigned char> data;
    std::uint64_t nCount = 1;         // packages per connection
    double dRate = 0;                 // packages per second per connection, 0 = at once
    int nClients = 1;
    std::size_t nChunk = 0;           // 0: each batch in one write
    std::size_t nBatch = 1;           // packages per write
    bool bWaitResponse = false;
    bool bPrintStart = false;
    int nTimeoutMs = 5000;
    bool bPortGiven = false;
    // --replay: the client side of a capture's connections is played again.
    std::string strReplayFile;
    std::uint16_t replayServerPort = 0;  // 0: the port that receives the most payload
    double dSpeed = 1;
    bool bNoDelay = false;
};

enum class ParseOutcome { Run, Help, Version, Error };

// Reads the options after the program name. On Error, `error` says what was wrong.
ParseOutcome ParseSendOptions(int argc, char** argv, SendOptions& options, std::string& error);

extern const char* const kSendHelpText;
