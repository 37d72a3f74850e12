// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/DisplayCheck.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <QString>

namespace {

// Holds back the window toolkit's messages while the application object is made, and answers a
// fatal one with a plain line and an exit. CDisplayOpenGuard installs HoldMessage, which collects
// into g_held under its mutex; the guard's destructor replays the messages in order. DisplayNamed
// only reads the environment and opens nothing.
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};

// The toolkit may log from a thread of its own while the application is made.
std::mutex g_heldMutex;
std::vector<HeldMessage> g_held;

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        ReportNoDisplay();
        std::_Exit(1);  // the toolkit is half made; nothing of it may run its clean-up
    }
    std::lock_guard lock(g_heldMutex);
    g_held.push_back(HeldMessage{type, context.category != nullptr ? context.category : "", text});
}

bool Named(const char* pszVariable)
{
    const char* pszValue = std::getenv(pszVariable);
    // A variable set to an empty text counts as not set.
    return pszValue != nullptr && *pszValue != '\0';
}

}  // namespace

bool DisplayNamed()
{
    return Named("DISPLAY") || Named("WAYLAND_DISPLAY") || Named("QT_QPA_PLATFORM");
}

void ReportNoDisplay()
{
    static constexpr char kText[] =
        "tolvane: the window needs a display, and none could be opened; "
        "'tolvane --console' runs the server without one\n";
    // Goes past stdio's buffers, which _Exit need not flush; the 1 taken off is the terminating
    // zero.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
}

CDisplayOpenGuard::CDisplayOpenGuard() : m_previous(qInstallMessageHandler(HoldMessage))
{
}

CDisplayOpenGuard::~CDisplayOpenGuard()
{
    // Comes before the replay, or the messages would land in g_held again.
    qInstallMessageHandler(m_previous);
    std::vector<HeldMessage> held;
    {
        std::lock_guard lock(g_heldMutex);
        // Taken out under the lock, so that the replay runs without it.
        held.swap(g_held);
    }
    for (const HeldMessage& message : held) {
        // Borrows the category's characters from held, which outlives the context.
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
        qt_message_output(message.type, context, message.text);
    }
}
