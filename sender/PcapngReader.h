#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// Reads a pcapng file block by block. Each packet comes with the link type of its own
// interface, so that a file whose interfaces differ (as `-i any -i lo` writes) reads whole.
class PcapngReader {
public:
    PcapngReader() = default;
    ~PcapngReader();
    PcapngReader(const PcapngReader&) = delete;
    PcapngReader& operator=(const PcapngReader&) = delete;

    // True when the file at `strPath` begins with a pcapng section header.
    static bool IsPcapng(const std::string& strPath);
    bool Open(const std::string& strPath, std::string& error);

    struct Packet {
        int nLinkType = 0;
        std::int64_t nTimeUs = 0;
        std::span<const unsigned char> bytes;  // valid until the next call
    };
    enum class Result { Packet, End, Broken };
    // Broken: the file ends inside a block or holds one that makes no sense; `error` says so.
    Result Next(Packet& packet, std::string& error);

private:
    struct Interface {
        int nLinkType = 0;
        std::uint64_t nUnitsPerSecond = 1000000;
    };

    bool ReadBlock(std::uint32_t& type, std::string& error);
    bool ReadSectionHeader(std::string& error);
    void AddInterface();
    bool PacketFrom(std::uint32_t nInterface, std::uint64_t nTime, std::size_t nAt,
                    std::uint32_t nCaptured, Packet& packet, std::string& error);
    std::uint16_t U16(std::size_t nAt) const;
    std::uint32_t U32(std::size_t nAt) const;

    std::FILE* m_pFile = nullptr;
    bool m_bSwapped = false;  // the section was written in the other byte order
    std::vector<unsigned char> m_block;  // the body of the current block
    std::vector<Interface> m_interfaces;
};
