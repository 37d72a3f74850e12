// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/PcapFile.h"

#include "capture/TcpSegment.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kSnapLength = static_cast<int>(kMaxPacketSize);
constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;
// Larger than stdio's default, so that a busy recording makes few large writes.
constexpr std::size_t kBufferSize = 256 * 1024;

// libpcap writes the file header and the records into an unbuffered stream whose every
// write lands at the end of the buffer; the buffer has room for them, as Write makes sure.
ssize_t AppendToBuffer(void* pCookie, const char* pData, std::size_t nSize)
{
    auto& buffer = *static_cast<std::vector<unsigned char>*>(pCookie);
    buffer.insert(buffer.end(), pData, pData + nSize);
    return static_cast<ssize_t>(nSize);
}

std::uint32_t Read32(const unsigned char* p)
{
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

PcapFile::PcapFile() : m_pPcap(pcap_open_dead(DLT_RAW, kSnapLength))
{
    m_buffer.reserve(kBufferSize);
}

PcapFile::~PcapFile()
{
    Close();
    if (m_pPcap != nullptr)
        pcap_close(m_pPcap);
}

int PcapFile::Open(const std::string& path)
{
    Close();
    // O_CLOEXEC: the descriptor does not leak into programs that a client of ours might start.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return errno;
    m_nCutAtNs.store(0);
    m_cutSet.Drain();
    m_nWhole = 0;
    m_nNotWritten = 0;
    if (!OpenDumper()) {
        ::close(m_fd);
        m_fd = -1;
        return ENOMEM;
    }
    return 0;
}

// The dumper puts the file header (native byte order, microseconds, raw IP) into the buffer.
bool PcapFile::OpenDumper()
{
    std::FILE* pStream = ::fopencookie(&m_buffer, "w", {nullptr, AppendToBuffer, nullptr, nullptr});
    if (pStream == nullptr || m_pPcap == nullptr)
        return false;
    std::setvbuf(pStream, nullptr, _IONBF, 0);
    m_pDumper = pcap_dump_fopen(m_pPcap, pStream);
    if (m_pDumper == nullptr) {
        std::fclose(pStream);
        return false;
    }
    return true;
}

void PcapFile::Write(const unsigned char* pPacket, std::size_t nSize, std::int64_t nTimeUs)
{
    if (m_fd < 0 || m_nError != 0)
        return;
    if (m_buffer.size() + kRecordHeaderSize + nSize > kBufferSize)
        WriteBuffer();
    if (Cut()) {
        m_nNotWritten += kRecordHeaderSize + nSize;
        return;
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(nTimeUs / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(nTimeUs % 1000000);
    header.caplen = static_cast<bpf_u_int32>(nSize);
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<unsigned char*>(m_pDumper), &header, pPacket);
}

int PcapFile::Flush()
{
    if (m_fd >= 0 && m_nError == 0)
        WriteBuffer();
    return m_nError;
}

int PcapFile::Close()
{
    if (m_fd < 0)
        return 0;
    const int nError = Flush();
    if (m_pDumper != nullptr)
        pcap_dump_close(m_pDumper);  // closes the stream into the buffer only
    m_pDumper = nullptr;
    ::close(m_fd);
    m_fd = -1;
    m_buffer.clear();
    m_nError = 0;
    return nError;
}

void PcapFile::CutAt(Clock::time_point deadline)
{
    const std::int64_t nNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // The earliest deadline holds.
    std::int64_t nOld = m_nCutAtNs.load();
    while ((nOld == 0 || nNs < nOld) &&
           !m_nCutAtNs.compare_exchange_weak(nOld, std::max<std::int64_t>(nNs, 1))) {
    }
    m_cutSet.Signal();
}

bool PcapFile::Cut() const
{
    const std::int64_t nCutAt = m_nCutAtNs.load();
    return nCutAt != 0 &&
           std::chrono::duration_cast<std::chrono::nanoseconds>(
               Clock::now().time_since_epoch())
                   .count() >= nCutAt;
}

// Waits for room in a FIFO or socket; false once the cut deadline has passed.
bool PcapFile::WaitWritable()
{
    for (;;) {
        if (Cut())
            return false;
        int nTimeoutMs = -1;
        if (const std::int64_t nCutAt = m_nCutAtNs.load(); nCutAt != 0) {
            const Clock::time_point cutAt{std::chrono::nanoseconds(nCutAt)};
            nTimeoutMs = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(cutAt - Clock::now()).count());
        }
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_cutSet.Fd(), POLLIN, 0}};
        if (::poll(fds, 2, std::max(nTimeoutMs, -1)) > 0 && fds[1].revents != 0)
            m_cutSet.Drain();  // the deadline is read again above
        if (fds[0].revents != 0)
            return true;
    }
}

void PcapFile::WriteBuffer()
{
    std::size_t nDone = 0;
    while (nDone < m_buffer.size() && m_nError == 0) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + nDone, m_buffer.size() - nDone);
        if (n >= 0) {
            nDone += static_cast<std::size_t>(n);
            continue;
        }
        const int nError = errno;
        if (nError == EINTR)
            continue;
        if (nError != EAGAIN && nError != EWOULDBLOCK) {
            m_nError = nError;
            CutBackToWholeRecord(nDone);
        } else if (!WaitWritable()) {
            m_nNotWritten += m_buffer.size() - nDone;
            break;
        }
    }
    if (m_nError == 0)
        m_nWhole += nDone;
    m_buffer.clear();
}

// A failed write may have left part of a record; the file is cut back to the last whole
// one, so that readers do not stop at a broken record.
void PcapFile::CutBackToWholeRecord(std::size_t nWritten)
{
    std::size_t nAt = 0;
    if (m_nWhole == 0 && nWritten < kFileHeaderSize) {
        [[maybe_unused]] const int nResult = ::ftruncate(m_fd, 0);
        return;
    }
    if (m_nWhole == 0)
        nAt = kFileHeaderSize;  // the buffer began with the file header
    std::size_t nWhole = nAt;
    while (nAt + kRecordHeaderSize <= nWritten) {
        const std::size_t nEnd = nAt + kRecordHeaderSize + Read32(m_buffer.data() + nAt + 8);
        if (nEnd > nWritten)
            break;
        nWhole = nAt = nEnd;
    }
    if (::ftruncate(m_fd, static_cast<off_t>(m_nWhole + nWhole)) == 0)
        m_nWhole += nWhole;
}
