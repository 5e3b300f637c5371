#include "AgentAttachments.h"

#include "AgentStreamRules.h"
#include "shared/UniqueFd.h"

#include <QFile>
#include <QStringList>
#include <QUuid>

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

// A file written in full and flushed to disk that has no name of its own yet: one made
// with O_TMPFILE, or, where the file system has none, under a hidden temporary name.
struct UnnamedFile {
    UniqueFd fd;
    // Empty for an O_TMPFILE file.
    QByteArray temporaryName;

    // Gives the file `name` in `folder`; false with errno set (EEXIST: the name is taken).
    bool link(int folder, const QByteArray& name) const
    {
        if (temporaryName.isEmpty()) {
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd.get());
            return ::linkat(AT_FDCWD, self.constData(), folder, name.constData(), AT_SYMLINK_FOLLOW) == 0;
        }
        return ::linkat(folder, temporaryName.constData(), folder, name.constData(), 0) == 0;
    }

    void discard(int folder) const
    {
        if (!temporaryName.isEmpty())
            ::unlinkat(folder, temporaryName.constData(), 0);
    }
};

// The system's error number when the file cannot be written.
struct WriteError {
    int code = 0;
};

Result<UnnamedFile, WriteError> writeUnnamed(int folder, const QByteArray& data)
{
    UnnamedFile file;
    file.fd = UniqueFd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!file.fd) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return WriteError { errno };
        for (int attempt = 0; !file.fd; ++attempt) {
            file.temporaryName = ".upload-" + QUuid::createUuid().toByteArray(QUuid::Id128) + ".part";
            file.fd = UniqueFd(
                ::openat(folder, file.temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!file.fd && (errno != EEXIST || attempt > 8))
                return WriteError { errno };
        }
    }
    if (!writeAll(file.fd.get(), data) || ::fsync(file.fd.get()) != 0) {
        const int writeError = errno;
        file.discard(folder);
        return WriteError { writeError };
    }
    return file;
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
    const UniqueFd folder(::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return Error { u"Failed to create directory: "_s + systemError(errno) };

    // The file gets its name only once it is whole and on disk: a host killed meanwhile
    // leaves nothing that a program could take for the attachment.
    auto written = writeUnnamed(folder.get(), data);
    if (!written)
        return Error { u"Failed to write file: "_s + systemError(written.error().code) };
    const UnnamedFile& file = *written;

    // Linking fails on a name that exists, so two uploads never share one.
    const QString name = sanitizedFileName(filename);
    for (int number = 0;; ++number) {
        const QString fileName = number == 0 ? name : numberedFileName(name, number);
        if (!file.link(folder.get(), QFile::encodeName(fileName))) {
            if (errno == EEXIST)
                continue;
            const int linkError = errno;
            file.discard(folder.get());
            return Error { u"Failed to write file: "_s + systemError(linkError) };
        }
        file.discard(folder.get());
        // The new name itself lasts a power cut too.
        ::fsync(folder.get());
        return directory + u'/' + fileName;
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
