// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/PackageHeader.h"

struct SendOptions;

// The wire bytes of the packages to send, built once; only the current number changes from
// one package to the next.
class PackageWriter {
public:
    explicit PackageWriter(const SendOptions& options);

    // The next package's bytes; the reference stays valid until the next call.
    const std::vector<unsigned char>& Next();

private:
    void Advance();

    PackageHeader m_header;
    std::uint32_t m_nSkip = 0;
    std::uint32_t m_nNumbers = 0;  // current numbers gone by, sent or left out
    std::vector<unsigned char> m_bytes;
};
