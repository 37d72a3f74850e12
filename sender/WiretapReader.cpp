// SPDX-License-Identifier: GPL-3.0-or-later
#include "sender/WiretapReader.h"

#include <wiretap/wtap.h>
#include <wsutil/buffer.h>
#include <wsutil/wslog.h>

#include <mutex>
#include <optional>

namespace {

// libwiretap reports failures through err and err_info; what it logs besides (its debug
// lines about every format it tries) is nobody's business here.
void DiscardLog(const char*, enum ws_log_level, struct timespec, const char*, long,
                const char*, const char*, va_list, void*)
{
}

void InitWiretap()
{
    // The library's setup is global to the process, so it runs once however many readers are made
    // and from whichever threads. The log writer goes in first, so that messages from wtap_init
    // are discarded too.
    static std::once_flag once;
    std::call_once(once, [] {
        ws_log_init_with_writer("tolvane-send", DiscardLog, nullptr);
        ws_log_set_level(LOG_LEVEL_CRITICAL);  // and lower ones are not even formatted
        wtap_init(FALSE);
    });
}

// wtap_strerror's text, with the details libwiretap gave (which are then freed).
std::string ErrorText(int nError, gchar* pszInfo)
{
    // Takes ownership of pszInfo, which may be null; the caller must not use it afterwards.
    std::string text = wtap_strerror(nError);
    if (pszInfo != nullptr) {
        text += std::string(": ") + pszInfo;
        g_free(pszInfo);
    }
    return text;
}

}  // namespace

struct WiretapReader::State {
    wtap* pWtap = nullptr;
    wtap_rec rec;
    Buffer buffer;

    State()
    {
        wtap_rec_init(&rec);
        ws_buffer_init(&buffer, 65536);
    }

    ~State()
    {
        // Null when Open was never called or has failed.
        if (pWtap != nullptr)
            wtap_close(pWtap);
        wtap_rec_cleanup(&rec);
        ws_buffer_free(&buffer);
    }
};

WiretapReader::WiretapReader()
{
    InitWiretap();
    m_pState = std::make_unique<State>();
}

// Defined here because unique_ptr can only destroy State where the type is complete.
WiretapReader::~WiretapReader() = default;

bool WiretapReader::Open(const std::string& strPath, std::string& error)
{
    int nError = 0;
    gchar* pszInfo = nullptr;
    // The final FALSE asks for sequential reading only, without random access to earlier records.
    m_pState->pWtap = wtap_open_offline(strPath.c_str(), WTAP_TYPE_AUTO, &nError, &pszInfo, FALSE);
    if (m_pState->pWtap == nullptr) {
        error = ErrorText(nError, pszInfo);
        return false;
    }
    return true;
}

std::optional<int> WiretapReader::FileEncapsulation() const
{
    // Call this only after Open has succeeded. WTAP_ENCAP_PER_PACKET is a marker for mixed files
    // and no link type itself, so it becomes an empty result.
    const int nEncapsulation = wtap_file_encap(m_pState->pWtap);
    if (nEncapsulation == WTAP_ENCAP_PER_PACKET)
        return std::nullopt;
    return nEncapsulation;
}

WiretapReader::Link WiretapReader::LinkOf(int nEncapsulation)
{
    switch (nEncapsulation) {
    case WTAP_ENCAP_ETHERNET: return Link::Ethernet;
    case WTAP_ENCAP_SLL: return Link::LinuxCooked;
    case WTAP_ENCAP_SLL2: return Link::LinuxCooked2;
    case WTAP_ENCAP_NULL:
    case WTAP_ENCAP_LOOP: return Link::Loopback;
    case WTAP_ENCAP_RAW_IP:
    case WTAP_ENCAP_RAW_IP4:
    case WTAP_ENCAP_RAW_IP6: return Link::RawIP;
    default: return Link::Other;
    }
}

WiretapReader::Result WiretapReader::Next(Packet& packet, std::string& error)
{
    State& st = *m_pState;
    int nError = 0;
    gchar* pszInfo = nullptr;
    gint64 nOffset = 0;
    if (st.pWtap == nullptr)
        return Result::End;
    for (;;) {
        wtap_rec_reset(&st.rec);
        // The library returns false both at the end of the file and on damage; only a nonzero
        // nError tells them apart.
        if (!wtap_read(st.pWtap, &st.rec, &st.buffer, &nError, &pszInfo, &nOffset)) {
            if (nError == 0)
                return Result::End;
            error = ErrorText(nError, pszInfo);
            return Result::Broken;
        }
        if (st.rec.rec_type == REC_TYPE_PACKET)
            break;  // events, reports and the like carry no frames
    }
    const wtap_packet_header& header = st.rec.rec_header.packet_header;
    packet.nEncapsulation = header.pkt_encap;
    packet.link = LinkOf(header.pkt_encap);
    // A damaged file's time may be anything; it wraps rather than overflows.
    packet.nTimeUs = (st.rec.presence_flags & WTAP_HAS_TS) != 0
                         ? static_cast<std::int64_t>(
                               static_cast<std::uint64_t>(st.rec.ts.secs) * 1000000u +
                               static_cast<std::uint64_t>(st.rec.ts.nsecs / 1000))
                         : 0;
    // caplen is the number of bytes the file holds, which is less than the frame's length on the
    // wire when the capture cut it short. The span points into State's buffer and owns nothing.
    packet.bytes = std::span<const unsigned char>(ws_buffer_start_ptr(&st.buffer), header.caplen);
    return Result::Packet;
}

std::string WiretapReader::LinkText(int nEncapsulation)
{
    // Both lookups can return null for a number the library does not know, and a null pointer must
    // not reach std::string.
    const char* pszName = wtap_encap_name(nEncapsulation);
    const char* pszDescription = wtap_encap_description(nEncapsulation);
    return std::string("link type ") + (pszName != nullptr ? pszName : "unknown") + " (" +
           (pszDescription != nullptr ? pszDescription : "unknown") + ")";
}
