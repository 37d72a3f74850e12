// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: the recorder's writer thread only; no lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Wakeup.h"

struct pcap;
struct pcap_dumper;

// A capture file of raw IPv4 packets in the pcap format, whose header and records libpcap
// makes. Records are gathered in a buffer and written whole: between writes the file ends on a record's end, so a kill leaves whole
// records, and a write that fails part-way is cut back to the last whole record. The file is
// opened without blocking, so a FIFO nobody reads is refused at once (ENXIO), and a FIFO
// whose reader stalls holds a write up only until the cut deadline, if one is set. Failures
// are errno values.
class PcapFile {
public:
    using Clock = std::chrono::steady_clock;

    PcapFile();
    ~PcapFile();
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    // Creates or truncates `path` and puts the file header first; returns 0 or the reason.
    int Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    void Write(const unsigned char* pPacket, std::size_t nSize, std::int64_t nTimeUs);
    // The error of the first failed write so far, or 0; costs no system call.
    int WriteError() const { return m_nError; }
    int Flush();
    // Writes what is buffered and closes the file; returns 0 or the first error seen.
    int Close();

    // From any thread: a write waiting for the reader gives up at `deadline`, and from then
    // on records are counted instead of written.
    void CutAt(Clock::time_point deadline);
    // Bytes given up at the cut (since Open).
    std::uint64_t BytesNotWritten() const { return m_nNotWritten; }

private:
    bool OpenDumper();
    bool WaitWritable();
    bool Cut() const;
    void WriteBuffer();
    void CutBackToWholeRecord(std::size_t nWritten);

    pcap* m_pPcap = nullptr;  // no capture: it only gives the dumper its link type and snap length
    pcap_dumper* m_pDumper = nullptr;
    int m_fd = -1;
    int m_nError = 0;  // the first failed write's
    std::vector<unsigned char> m_buffer;  // whole records only
    std::uint64_t m_nWhole = 0;           // bytes in the file, all of them whole records
    std::uint64_t m_nNotWritten = 0;
    std::atomic<std::int64_t> m_nCutAtNs{0};  // steady clock; 0: no cut set
    Wakeup m_cutSet;
};
