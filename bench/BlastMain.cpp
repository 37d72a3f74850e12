// SPDX-License-Identifier: GPL-3.0-or-later
// tolvane-blast: floods a server with packages whose data differs in every package, many
// packages per write, one thread per connection. tolvane-send repeats one data block, which
// lets anything that remembers a text's width or rendering answer from memory every time.

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "platform/Socket.h"
#include "protocol/PackageHeader.h"

namespace {

using Clock = std::chrono::steady_clock;

struct BlastOptions {
    std::uint16_t nPort = 0;
    int nClients = 1;
    long long nCount = 0;  // per connection
    int nDataBytes = 1000;
    int nBatch = 64;
};

// Random bytes that each package takes its data from at a different offset.
constexpr std::size_t kPoolBytes = 1 << 20;

// A xorshift generator with a fixed seed, so every run floods with the same bytes. The seed must
// not be 0, because shifts and exclusive-ors of 0 stay 0 and the whole pool would be zeros.
std::vector<unsigned char> RandomPool(std::size_t nBytes)
{
    std::vector<unsigned char> pool(nBytes);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (unsigned char& b : pool) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<unsigned char>(x >> 24);
    }
    return pool;
}

// Options come as name and value pairs, so a valid argc is odd. With "--port 5000 --size", argc is
// 4: the loop reads the port, stops before the lone "--size", and the parity test at the end
// refuses the command line.
bool ParseBlastOptions(int argc, char** argv, BlastOptions& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        // atoll gives 0 for text that is not a number, so a malformed port, client count or batch
        // fails the range check below, while a malformed size or count counts as 0.
        const long long n = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--port") == 0)
            options.nPort = static_cast<std::uint16_t>(n);
        else if (std::strcmp(argv[i], "--clients") == 0)
            options.nClients = static_cast<int>(n);
        else if (std::strcmp(argv[i], "--count") == 0)
            options.nCount = n;
        else if (std::strcmp(argv[i], "--size") == 0)
            options.nDataBytes = static_cast<int>(n);
        else if (std::strcmp(argv[i], "--batch") == 0)
            options.nBatch = static_cast<int>(n);
        else
            return false;
    }
    // 65535 is the largest length that the header's 16-bit field can hold, and main sizes the
    // pool's tail for it.
    return argc % 2 == 1 && options.nPort != 0 && options.nClients >= 1 && options.nBatch >= 1
           && options.nDataBytes >= 0 && options.nDataBytes <= 65535;
}

// One connection and the batch buffer it sends from. The options and the pool are held by
// reference and shared by all clients, which only read them, so both must outlive the clients and
// their threads.
class CBlastClient {
public:
    CBlastClient(const BlastOptions& options, const std::vector<unsigned char>& pool, int nClient)
        : m_options(options), m_pool(pool), m_nClient(nClient)
    {
    }
    ~CBlastClient() { CloseSocket(m_sock); }

    bool Connect(const sockaddr_in& addr);
    // Sends every package, ends the sending direction and waits for the server to close.
    bool Run();

private:
    void FillBatch(long long nFirst, int nPackages);
    bool SendAll(const unsigned char* pBytes, std::size_t nBytes);

    const BlastOptions& m_options;
    const std::vector<unsigned char>& m_pool;
    const int m_nClient;
    SOCKET m_sock = INVALID_SOCKET;
    std::vector<unsigned char> m_batch;
};

bool CBlastClient::Connect(const sockaddr_in& addr)
{
    m_sock = CreateTcpSocket();
    if (m_sock == INVALID_SOCKET || ConnectSocket(m_sock, addr) != 0) {
        std::perror("tolvane-blast: connect");
        return false;
    }
    SetNoDelay(m_sock);
    return true;
}

// The first eight data bytes are the package's number on its connection, so that no two
// packages of a run carry the same data even where the pool repeats.
void CBlastClient::FillBatch(long long nFirst, int nPackages)
{
    const std::size_t nData = static_cast<std::size_t>(m_options.nDataBytes);
    const std::size_t nPackageBytes = kHeaderSize + nData;
    // Full batches all have the same size, so the buffer is allocated once and then overwritten;
    // only a shorter last batch shrinks it.
    m_batch.resize(nPackageBytes * static_cast<std::size_t>(nPackages));
    PackageHeader header;
    std::memcpy(header.tagName, "tolvane-blast", 13);
    header.type = 1;
    header.dataLength = static_cast<std::uint16_t>(nData);
    for (int i = 0; i < nPackages; ++i) {
        const long long nPackage = nFirst + i;
        unsigned char* p = m_batch.data() + nPackageBytes * static_cast<std::size_t>(i);
        // Numbers start at 1 and wrap at 16 bits: the package at index 65535 carries 0.
        header.currentPackage = static_cast<std::uint16_t>(nPackage + 1);
        EncodePackageHeader(header, p);
        // The step 4099 is odd and the pool length is a power of two, so one connection visits all
        // 1048576 offsets before it repeats one. Package 2 of client 1 starts at 2 * 4099 + 65537
        // = 73735.
        const std::size_t nOffset =
            (static_cast<std::size_t>(nPackage) * 4099 + m_nClient * 65537u) % kPoolBytes;
        // The highest offset is 1048575 and the longest data 65535 bytes, so the copy ends at
        // 1114110 at most, inside the 1114112 bytes that main allocates.
        std::memcpy(p + kHeaderSize, m_pool.data() + nOffset, nData);
        // The client number sits above bit 40 and the package number below it, so stamps differ
        // between connections too, as long as a connection sends fewer than 2^40 packages.
        const std::uint64_t nStamp =
            (static_cast<std::uint64_t>(m_nClient) << 40) | static_cast<std::uint64_t>(nPackage);
        // Data shorter than eight bytes takes only the part of the stamp that fits, and a size of
        // 0 takes none.
        std::memcpy(p + kHeaderSize, &nStamp, std::min(nData, sizeof nStamp));
    }
}

bool CBlastClient::SendAll(const unsigned char* pBytes, std::size_t nBytes)
{
    while (nBytes > 0) {
        const int n = SendSome(m_sock, pBytes, static_cast<int>(nBytes));
        // A send may take only part of the bytes, which the loop continues from. A result of 0
        // counts as a failure as well, since retrying it could loop forever.
        if (n <= 0) {
            std::perror("tolvane-blast: send");
            return false;
        }
        pBytes += n;
        nBytes -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CBlastClient::Run()
{
    for (long long nSent = 0; nSent < m_options.nCount;) {
        // The last batch holds what is left: a count of 100 with batches of 64 sends 64 and then
        // 36.
        const int nPackages =
            static_cast<int>(std::min<long long>(m_options.nBatch, m_options.nCount - nSent));
        FillBatch(nSent, nPackages);
        if (!SendAll(m_batch.data(), m_batch.size()))
            return false;
        nSent += nPackages;
    }
    // Ending the sending direction tells the server that no more packages come, while responses
    // can still be read. They are read and dropped until the server closes, because closing a
    // socket with unread data can reset the connection and lose packages the server has not read
    // yet.
    ShutdownSend(m_sock);
    unsigned char buf[4096];
    while (ReceiveSome(m_sock, buf, sizeof buf) > 0) {
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    BlastOptions options;
    if (!ParseBlastOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: tolvane-blast --port N [--clients N] [--count N] [--size N] "
                             "[--batch N]\n");
        return 2;
    }
    sockaddr_in addr{};
    std::string error;
    if (!ResolveIPv4("127.0.0.1", options.nPort, &addr, error))
        return 1;
    const std::vector<unsigned char> pool = RandomPool(kPoolBytes + 65536);
    std::vector<std::unique_ptr<CBlastClient>> clients;
    // All connections are made before the start time is taken, so connecting is not part of the
    // measured time.
    for (int i = 0; i < options.nClients; ++i) {
        clients.push_back(std::make_unique<CBlastClient>(options, pool, i));
        if (!clients.back()->Connect(addr))
            return 1;
    }
    // The same line as tolvane-send --print-start, so one reader times both.
    const auto start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    std::printf("start: %lld\n", static_cast<long long>(start.count()));
    // Standard output is fully buffered on a pipe, so the line is pushed out before the flood
    // begins.
    std::fflush(stdout);
    std::vector<std::thread> threads;
    // Each thread writes its own element without a lock. This needs vector<char>: vector<bool>
    // packs several flags into one byte, and neighbouring threads would race on it.
    std::vector<char> ok(clients.size(), 0);
    for (std::size_t i = 0; i < clients.size(); ++i)
        threads.emplace_back([&, i] { ok[i] = clients[i]->Run(); });
    for (std::thread& thread : threads)
        thread.join();
    const bool bAllSent = std::all_of(ok.begin(), ok.end(), [](char b) { return b != 0; });
    std::printf("tolvane-blast: %lld packages of %d data bytes on %d connections%s\n",
                options.nCount * options.nClients, options.nDataBytes, options.nClients,
                bAllSent ? "" : ", some failed");
    return bAllSent ? 0 : 1;
}
