/*
 * Turns a capture file into a run of packets, with one block in memory at a time. Open must
 * succeed before Next, since it reads the section header that settles the byte order U16 and U32
 * apply. Next then pulls blocks through ReadBlock, lets interface blocks fill the table that
 * packet blocks index, and returns at the first packet. Packet bytes point into the shared block
 * buffer, so reading on overwrites them.
 */
#include "sender/PcapngReader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace {

// The four bytes read the same in either order, so the type is recognised before the byte order is
// known.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint16_t kOptionTsResolution = 9;
// No block of a capture this program replays comes near this; a larger one is damage.
constexpr std::uint32_t kMaxBlock = 16 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 1024 * 1024;

// The reader is the only user of its FILE, so stdio's lock per call is saved.
std::size_t ReadSome(void* p, std::size_t nSize, std::size_t nCount, std::FILE* pFile)
{
    return ::fread_unlocked(p, nSize, nCount, pFile);
}

std::uint32_t Swap32(std::uint32_t v)
{
    return __builtin_bswap32(v);
}

}  // namespace

PcapngReader::~PcapngReader()
{
    if (m_pFile != nullptr)
        std::fclose(m_pFile);
}

bool PcapngReader::IsPcapng(const std::string& strPath)
{
    std::FILE* pFile = std::fopen(strPath.c_str(), "rbe");
    if (pFile == nullptr)
        return false;
    std::uint32_t magic = 0;
    const bool bRead = std::fread(&magic, sizeof magic, 1, pFile) == 1;
    std::fclose(pFile);
    return bRead && magic == kSectionHeader;
}

bool PcapngReader::Open(const std::string& strPath, std::string& error)
{
    m_pFile = std::fopen(strPath.c_str(), "rbe");
    if (m_pFile == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    std::setvbuf(m_pFile, nullptr, _IOFBF, kReadBuffer);
    std::uint32_t type = 0;
    if (!ReadBlock(type, error))
        return false;
    if (type != kSectionHeader) {
        error = "not a pcapng file";
        return false;
    }
    return ReadSectionHeader(error);
}

// Nothing is checked here: callers must know that the body reaches past nAt. memcpy allows any
// alignment.
std::uint16_t PcapngReader::U16(std::size_t nAt) const
{
    std::uint16_t v = 0;
    std::memcpy(&v, m_block.data() + nAt, sizeof v);
    return m_bSwapped ? __builtin_bswap16(v) : v;
}

std::uint32_t PcapngReader::U32(std::size_t nAt) const
{
    std::uint32_t v = 0;
    std::memcpy(&v, m_block.data() + nAt, sizeof v);
    return m_bSwapped ? Swap32(v) : v;
}

// Reads one block's type and body. A section header sets the byte order of what follows,
// so its length is read both ways round.
bool PcapngReader::ReadBlock(std::uint32_t& type, std::string& error)
{
    error.clear();
    std::uint32_t head[2];
    const std::size_t nHead = ReadSome(head, sizeof head[0], 2, m_pFile);
    // No whole word is left: type 0 with an empty error is how Next tells the normal end from
    // damage.
    if (nHead == 0 && std::feof(m_pFile)) {
        type = 0;
        return false;
    }
    error = "the file ends inside a block";
    if (nHead != 2)
        return false;
    type = head[0];
    std::uint32_t nLength = head[1];
    if (type == kSectionHeader) {
        std::uint32_t magic = 0;
        if (ReadSome(&magic, sizeof magic, 1, m_pFile) != 1)
            return false;
        m_bSwapped = magic != kByteOrderMagic;
        if (m_bSwapped && Swap32(magic) != kByteOrderMagic) {
            error = "a section header with a bad byte-order mark";
            return false;
        }
        // The magic is the body's first word, so it is put back to be read with the rest.
        std::fseek(m_pFile, -4, SEEK_CUR);
    }
    if (m_bSwapped) {
        type = Swap32(type);
        nLength = Swap32(nLength);
    }
    // The smallest block is type, length and the length repeated, 12 bytes; less would make the
    // subtractions below wrap.
    if (nLength < 12 || nLength % 4 != 0 || nLength > kMaxBlock) {
        error = "a block of length " + std::to_string(nLength);
        return false;
    }
    m_block.resize(nLength - 8);
    if (ReadSome(m_block.data(), 1, m_block.size(), m_pFile) != m_block.size())
        return false;
    m_block.resize(nLength - 12);  // the trailing copy of the length
    error.clear();
    return true;
}

bool PcapngReader::ReadSectionHeader(std::string& error)
{
    if (m_block.size() < 16) {
        error = "a section header too short";
        return false;
    }
    // Interface numbers start again at 0 in each section.
    m_interfaces.clear();
    return true;
}

// The interface's options are walked for its time resolution; the others do not matter here.
void PcapngReader::AddInterface()
{
    Interface iface;
    iface.nLinkType = U16(0);
    // Options follow 8 fixed bytes: a 2-byte code, a 2-byte length, then the value. Code 0 or an
    // option running past the body ends the walk, keeping the resolution found so far or the
    // default.
    for (std::size_t nAt = 8; nAt + 4 <= m_block.size();) {
        const std::uint16_t code = U16(nAt);
        const std::uint16_t nLength = U16(nAt + 2);
        if (code == 0 || nAt + 4 + nLength > m_block.size())
            break;
        if (code == kOptionTsResolution && nLength >= 1) {
            const unsigned char r = m_block[nAt + 4];
            // The top bit picks the base, the low seven the exponent: 6 gives 10^6 units per
            // second, 0x8A gives 2^10 = 1024. The loop stops before the product can overflow, so
            // the later division never meets 0.
            const unsigned nExp = r & 0x7Fu;
            std::uint64_t nUnits = 1;
            for (unsigned i = 0; i < nExp && nUnits < UINT64_MAX / 10; ++i)
                nUnits *= (r & 0x80) != 0 ? 2 : 10;
            iface.nUnitsPerSecond = nUnits;
        }
        // Values are padded to 4 bytes: a length of 1 moves on by 8, 6 by 12.
        nAt += 4 + (nLength + 3u) / 4 * 4;
    }
    // Added even without a resolution option, since packets name their interface by its position
    // here.
    m_interfaces.push_back(iface);
}

bool PcapngReader::PacketFrom(std::uint32_t nInterface, std::uint64_t nTime, std::size_t nAt,
                              std::uint32_t nCaptured, Packet& packet, std::string& error)
{
    if (nInterface >= m_interfaces.size()) {
        error = "a packet of interface " + std::to_string(nInterface) + ", which is not described";
        return false;
    }
    if (nAt > m_block.size() || m_block.size() - nAt < nCaptured) {
        error = "a packet longer than its block";
        return false;
    }
    const Interface& iface = m_interfaces[nInterface];
    const std::uint64_t nUnits = iface.nUnitsPerSecond;
    packet.nLinkType = iface.nLinkType;
    // Whole seconds are scaled apart from the rest, as nTime * 1000000 could overflow. At 1000
    // units per second, 2500 gives 2000000 + 500000.
    packet.nTimeUs = static_cast<std::int64_t>(
        nTime / nUnits * 1000000 +
        static_cast<std::uint64_t>(static_cast<double>(nTime % nUnits) * 1e6 /
                                   static_cast<double>(nUnits)));
    packet.bytes = std::span<const unsigned char>(m_block.data() + nAt, nCaptured);
    return true;
}

PcapngReader::Result PcapngReader::Next(Packet& packet, std::string& error)
{
    // Blocks of other types, or too short for their fixed fields, are passed over and the loop
    // reads on.
    for (;;) {
        std::uint32_t type = 0;
        if (!ReadBlock(type, error))
            return type == 0 && error.empty() ? Result::End : Result::Broken;
        bool bPacket = false;
        if (type == kSectionHeader) {
            if (!ReadSectionHeader(error))
                return Result::Broken;
        } else if (type == kInterfaceDescription && m_block.size() >= 8) {
            AddInterface();
        } else if (type == kEnhancedPacket && m_block.size() >= 20) {
            // The time stamp is two words, the high one first; the packet's bytes start after the
            // 20 fixed ones.
            const std::uint64_t nTime = std::uint64_t{U32(4)} << 32 | U32(8);
            bPacket = true;
            if (!PacketFrom(U32(0), nTime, 20, U32(12), packet, error))
                return Result::Broken;
        } else if (type == kObsoletePacket && m_block.size() >= 20) {
            // Laid out alike, but the interface number has only 16 bits.
            const std::uint64_t nTime = std::uint64_t{U32(4)} << 32 | U32(8);
            bPacket = true;
            if (!PacketFrom(U16(0), nTime, 20, U32(12), packet, error))
                return Result::Broken;
        } else if (type == kSimplePacket && m_block.size() >= 4) {
            // It holds no time stamp, and as much of the packet as the block has room for.
            const std::uint32_t nCaptured = std::min<std::uint32_t>(
                U32(0), static_cast<std::uint32_t>(m_block.size() - 4));
            bPacket = true;
            // The block names no interface, so the section's first one gives the link type; the
            // time comes out as 0.
            if (!PacketFrom(0, 0, 4, nCaptured, packet, error))
                return Result::Broken;
        }
        if (bPacket)
            return Result::Packet;
    }
}
