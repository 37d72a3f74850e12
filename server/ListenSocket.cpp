#include "ListenSocket.h"

#include <sys/socket.h>

#include <climits>

#include "ErrorLog.h"

namespace {

// A loopback client completes its handshakes inside its own connect() calls, while a woken
// worker may wait a scheduler slice or more for a processor: hundreds of quick connections
// on a busy machine. Every connection that finds the queue full loses its SYN and waits a
// second for the retry, so the queue is as long as the system allows.
constexpr int kListenBacklog = SOMAXCONN;

ListenResult Failed(const char* pszStep, int nError, std::FILE* report)
{
    std::fprintf(report, "%s failed!\n", pszStep);
    std::fflush(report);
    return ListenResult{INVALID_SOCKET, pszStep, nError};
}

}  // namespace

ListenResult OpenListenSocket(std::uint16_t port, std::FILE* report)
{
    SOCKET sock = CreateTcpSocket();
    if (sock == INVALID_SOCKET)
        return Failed("socket", LastSocketError(), report);

    // Lets a restart bind the port while connections of the last run linger in TIME_WAIT.
    SetReuseAddress(sock);
    if (BindAnyAddress(sock, port) == SOCKET_ERROR) {
        const int nError = LastSocketError();
        ListenResult result = Failed("bind", nError, report);
        LogSocketError(nError);
        CloseSocket(sock);
        return result;
    }
    if (ListenSocket(sock, kListenBacklog) == SOCKET_ERROR) {
        const int nError = LastSocketError();
        CloseSocket(sock);
        return Failed("listen", nError, report);
    }
    return ListenResult{sock, nullptr, 0};
}

int ReadPortNumber(std::wstring_view text)
{
    std::size_t i = 0;
    auto skipSpaces = [&] {
        while (i < text.size() && (text[i] == L' ' || text[i] == L'\t'))
            ++i;
    };
    skipSpaces();
    const bool bNegative = i < text.size() && text[i] == L'-';
    if (bNegative)
        ++i;
    const std::size_t nFirstDigit = i;
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            return 0;
    }
    if (i == nFirstDigit)
        return 0;
    skipSpaces();
    if (i != text.size())
        return 0;
    if (bNegative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return 0;
    return static_cast<int>(value);
}
