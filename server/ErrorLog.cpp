#include "ErrorLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Socket.h"

int LogSocketError()
{
    return LogSocketError(LastSocketError());
}

int LogSocketError(int nCode)
{
    AppendErrorLogEntry("Error.log", nCode, std::time(nullptr));
    return nCode;
}

void LogErrorMessage(const char* pszMessage)
{
    AppendErrorLogText("Error.log", std::string(pszMessage) + '\n', std::time(nullptr));
}

std::string SocketErrorText(int nCode)
{
    // strerrordesc_np gives no text for a code it does not know (where strerror says
    // "Unknown error N"), which is what lets such a code write nothing.
    const char* pszDesc = ::strerrordesc_np(nCode);
    if (pszDesc == nullptr)
        return {};
    return std::string(pszDesc) + '\n';
}

void AppendErrorLogEntry(const char* pszPath, int nCode, std::time_t now)
{
    const std::string message = SocketErrorText(nCode);
    if (message.empty())
        return;
    AppendErrorLogText(pszPath, message, now);
}

void AppendErrorLogText(const char* pszPath, const std::string& message, std::time_t now)
{
    char temp[32] = "";
    std::tm tmLocal{};
    if (::localtime_r(&now, &tmLocal) == nullptr ||
        std::strftime(temp, sizeof temp, "%m/%d %H:%M:%S", &tmLocal) == 0)
        temp[0] = '\0';

    std::FILE* fp = std::fopen(pszPath, "a");
    if (fp == nullptr)
        return;
    std::fprintf(fp, "%s ", temp);
    std::fprintf(fp, "%s\n", message.c_str());
    std::fclose(fp);
}
