#include "AgentAttachments.h"

#include "AgentStreamRules.h"
#include "shared/UniqueFd.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tovan::AgentAttachments {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes all of `data`; false with errno set when the system refuses.
bool writeAll(int fd, const QByteArray& data)
{
    const char* next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, static_cast<std::size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        left -= written;
    }
    return true;
}

} // namespace

bool isSafePathComponent(const QString& identifier)
{
    return !identifier.isEmpty() && identifier != u"."_s && identifier != u".."_s && !identifier.contains(u'/')
        && !identifier.contains(QChar(u'\0'));
}

QString sanitizedFileName(const QString& filename)
{
    QString name = filename;
    name.replace(u'/', u'_');
    name.replace(u'\\', u'_');
    name.replace(u".."_s, u"_"_s);
    name = AgentStreamRules::truncated(name.trimmed(), 200, AgentStreamRules::Mark::none);
    return name.isEmpty() ? u"attachment"_s : name;
}

QString numberedFileName(const QString& name, int number)
{
    // A leading dot starts a hidden name, not an extension; a trailing one ends nothing.
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString suffix = u"_"_s + QString::number(number);
    if (dot <= 0 || dot == name.size() - 1)
        return name + suffix;
    return name.left(dot) + suffix + name.mid(dot);
}

Result<QString> store(const QString& directory, const QString& filename, const QByteArray& data)
{
    if (data.size() > kMaxUploadBytes)
        return Error { u"File too large (max 25 MB)"_s };

    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(directory).toStdString()), error);
    if (error)
        return Error { u"Failed to create directory: "_s + QString::fromLocal8Bit(error.message()) };

    // Exclusive creation claims a name, so two uploads never share one.
    const QString name = sanitizedFileName(filename);
    for (int number = 0;; ++number) {
        const QString path = directory + u'/' + (number == 0 ? name : numberedFileName(name, number));
        const QByteArray encoded = QFile::encodeName(path);
        UniqueFd file(::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file) {
            if (errno == EEXIST)
                continue;
            return Error { u"Failed to write file: "_s + systemError(errno) };
        }
        if (!writeAll(file.get(), data)) {
            const int writeError = errno;
            ::unlink(encoded.constData());
            return Error { u"Failed to write file: "_s + systemError(writeError) };
        }
        return path;
    }
}

QString promptWithAttachments(const QString& prompt, const std::vector<QString>& paths)
{
    if (paths.empty())
        return prompt;
    QStringList lines;
    for (const QString& path : paths)
        lines << u"- "_s + path;
    return u"[The user has attached the following files for reference. Use the Read tool to access them:\n"_s
        + lines.join(u'\n') + u"\n]\n\n"_s + prompt;
}

} // namespace tovan::AgentAttachments
