/*
 * Puts a handler in front of Qt's message output that stores each message under a mutex and then
 * passes it to the handler installed before. Qt takes a plain function, so a file-level pointer
 * leads it back to the active object.
 */
#include "LogCapture.h"

namespace tovan::test {

namespace {
LogCapture* g_active = nullptr;
}

LogCapture::LogCapture()
{
    g_active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    g_active = nullptr;
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool LogCapture::contains(QAnyStringView category, QAnyStringView text) const
{
    // Matches from the line's start: "net" and "open" find "net: opened", not "net: reopened".
    const QString wanted = category.toString() + QStringLiteral(": ") + text.toString();
    std::lock_guard lock(m_mutex);
    for (const QString& line : m_lines)
        if (line.startsWith(wanted))
            return true;
    return false;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (LogCapture* self = g_active) {
        {
            // The inner scope releases the mutex before the previous handler prints.
            std::lock_guard lock(self->m_mutex);
            self->m_lines.append(QString::fromUtf8(context.category ? context.category : "default")
                                 + QStringLiteral(": ") + message);
        }
        if (self->m_previous)
            self->m_previous(type, context, message);
    }
}

} // namespace tovan::test
