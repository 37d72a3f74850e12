#include "capture/PcapFile.h"

#include <pcap/pcap.h>

#include <cerrno>

namespace {

constexpr int kSnapLength = 65535;
constexpr std::size_t kFileBufferSize = 256 * 1024;

// errno after a failed stdio call, or EIO when the call left no reason.
int SavedErrno()
{
    const int nError = errno;
    return nError != 0 ? nError : EIO;
}

}  // namespace

PcapFile::~PcapFile()
{
    Close();
}

int PcapFile::Open(const std::string& path)
{
    Close();
    errno = 0;
    // "e": the descriptor does not leak into programs that a client of ours might start.
    m_pFile = std::fopen(path.c_str(), "wbe");
    if (m_pFile == nullptr)
        return SavedErrno();
    m_pBuffer = std::make_unique<char[]>(kFileBufferSize);
    std::setvbuf(m_pFile, m_pBuffer.get(), _IOFBF, kFileBufferSize);
    m_pPcap = pcap_open_dead(DLT_RAW, kSnapLength);
    errno = 0;
    if (m_pPcap != nullptr)
        m_pDumper = pcap_dump_fopen(m_pPcap, m_pFile);
    if (m_pDumper == nullptr) {
        const int nError = m_pPcap != nullptr ? SavedErrno() : ENOMEM;
        std::fclose(m_pFile);
        m_pFile = nullptr;
        Close();
        return nError;
    }
    return 0;
}

void PcapFile::Write(const unsigned char* pPacket, std::size_t nSize, std::int64_t nTimeUs)
{
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(nTimeUs / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(nTimeUs % 1000000);
    header.caplen = static_cast<bpf_u_int32>(nSize);
    header.len = static_cast<bpf_u_int32>(nSize);
    errno = 0;
    pcap_dump(reinterpret_cast<u_char*>(m_pDumper), &header, pPacket);
    // The reason is only in errno right after the write that stdio could not pass on.
    if (m_nError == 0 && std::ferror(m_pFile))
        m_nError = SavedErrno();
}

int PcapFile::Flush()
{
    errno = 0;
    if (m_nError == 0 && (pcap_dump_flush(m_pDumper) != 0 || std::ferror(m_pFile)))
        m_nError = SavedErrno();
    return m_nError;
}

int PcapFile::Close()
{
    int nError = 0;
    if (m_pDumper != nullptr) {
        nError = Flush();
        // Closes m_pFile too.
        pcap_dump_close(m_pDumper);
        m_pDumper = nullptr;
        m_pFile = nullptr;
    }
    if (m_pPcap != nullptr)
        pcap_close(m_pPcap);
    m_pPcap = nullptr;
    m_pBuffer.reset();
    m_nError = 0;
    return nError;
}
