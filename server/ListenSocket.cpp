#include "ListenSocket.h"

#include <cerrno>

#include "ErrorLog.h"

namespace {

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
        errno = nError;
        LogSocketError();
        CloseSocket(sock);
        return result;
    }
    if (ListenSocket(sock, 1) == SOCKET_ERROR) {
        const int nError = LastSocketError();
        CloseSocket(sock);
        return Failed("listen", nError, report);
    }
    return ListenResult{sock, nullptr, 0};
}
