#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct pcap;
struct pcap_dumper;

// A capture file of raw IPv4 packets written through libpcap. Failures are errno values: a
// write error shows at the next Flush or Close at the latest.
class PcapFile {
public:
    PcapFile() = default;
    ~PcapFile();
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    // Creates or truncates `path` and writes the file header; returns 0 or the reason.
    int Open(const std::string& path);
    bool IsOpen() const { return m_pDumper != nullptr; }
    void Write(const unsigned char* pPacket, std::size_t nSize, std::int64_t nTimeUs);
    // The error of the first failed write so far, or 0; costs no system call.
    int WriteError() const { return m_nError; }
    int Flush();
    // Writes what is buffered and closes the file; returns 0 or the first error seen.
    int Close();

private:
    pcap* m_pPcap = nullptr;
    pcap_dumper* m_pDumper = nullptr;
    std::FILE* m_pFile = nullptr;
    int m_nError = 0;  // the first failed write's, kept: stdio keeps only that one failed
    // Larger than stdio's default, so that a busy recording makes few large writes.
    std::unique_ptr<char[]> m_pBuffer;
};
