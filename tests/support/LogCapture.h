#pragma once

#include <QAnyStringView>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace tovan::test {

// Records every log line while it exists (and still prints them), so tests can check
// that the host said what it should.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "category: message" lines in order.
    QStringList lines() const;
    bool contains(QAnyStringView category, QAnyStringView text) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    mutable std::mutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace tovan::test
