#pragma once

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
    PackageHeader m_header;
    std::vector<unsigned char> m_bytes;
};
