#include "ConsoleWriter.h"

#include <unistd.h>

#include <cerrno>

namespace {

// One write(2) loop per run of lines; no stdio buffer sits between a line and the reader.
int WriteAll(int fd, const std::string& text)
{
    std::size_t nDone = 0;
    while (nDone < text.size()) {
        const ssize_t n = ::write(fd, text.data() + nDone, text.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        nDone += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

CConsoleWriter::CConsoleWriter() : m_thread([this] { Run(); })
{
}

CConsoleWriter::~CConsoleWriter()
{
    Finish();
}

void CConsoleWriter::Queue(Stream stream, std::string line)
{
    std::unique_lock lock(m_mutex);
    m_cvRoom.wait(lock, [this] { return m_queue.size() < kMaxQueuedLines; });
    m_queue.push_back(Line{stream, std::move(line)});
    m_cvQueued.notify_one();
}

void CConsoleWriter::Finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_bFinishing = true;
        m_cvQueued.notify_one();
    }
    if (m_thread.joinable())
        m_thread.join();
}

void CConsoleWriter::Run()
{
    for (;;) {
        std::deque<Line> batch;
        {
            std::unique_lock lock(m_mutex);
            m_cvQueued.wait(lock, [this] { return !m_queue.empty() || m_bFinishing; });
            if (m_queue.empty())
                return;
            batch.swap(m_queue);
            m_cvRoom.notify_all();
        }
        WriteBatch(batch);
    }
}

// Lines of one stream that follow each other go out in one write; the order across the two
// streams is kept, so a terminal showing both shows them as they came.
void CConsoleWriter::WriteBatch(const std::deque<Line>& batch)
{
    std::string text;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        text += batch[i].text;
        text += '\n';
        if (i + 1 == batch.size() || batch[i + 1].stream != batch[i].stream) {
            WriteStream(batch[i].stream, text);
            text.clear();
        }
    }
}

void CConsoleWriter::WriteStream(Stream stream, const std::string& text)
{
    if (stream == Stream::Err) {
        WriteAll(STDERR_FILENO, text);  // nowhere left to report a failure to
        return;
    }
    if (m_nOutputError.load() != 0)
        return;
    if (const int nError = WriteAll(STDOUT_FILENO, text); nError != 0) {
        m_nOutputError.store(nError);
        m_outputFailed.Signal();
    }
}
