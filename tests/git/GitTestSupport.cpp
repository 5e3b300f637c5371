/*
 * Runs real git in throwaway repositories and plays an HTTP remote that refuses to serve one. The
 * repository helpers that call git end up in gitIn, which joins gitExecutable and
 * gitTestEnvironment; options() hands the same pair to the code under test, so both sides see one
 * git with one setup. The HTTP remote works through signals, so it answers only while the event
 * loop of its thread runs.
 */
#include "GitTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tovan::test {

// Starts from the real environment so that PATH and the like survive, then takes out what could
// steer git. The removal has to come before the inserts, or it would drop the GIT_ values set
// below.
QProcessEnvironment gitTestEnvironment(const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // keys() returns a list of its own, so removing entries inside the loop is fine. Proxies match
    // in either case: both https_proxy and HTTPS_PROXY go.
    for (const QString& name : environment.keys())
        if (name.startsWith(u"GIT_") || name.endsWith(u"_proxy", Qt::CaseInsensitive) || name.startsWith(u"XDG_"))
            environment.remove(name);
    // git looks for the user's configuration under HOME, and with the XDG_ variables gone it finds
    // no second place outside it.
    environment.insert(u"HOME"_s, home);
    environment.insert(u"GIT_CONFIG_NOSYSTEM"_s, u"1"_s);
    // With no configuration to read a name from, git needs both author and committer here before
    // it can commit.
    environment.insert(u"GIT_AUTHOR_NAME"_s, u"Tovan Test"_s);
    environment.insert(u"GIT_AUTHOR_EMAIL"_s, u"test@tovan.invalid"_s);
    environment.insert(u"GIT_COMMITTER_NAME"_s, u"Tovan Test"_s);
    environment.insert(u"GIT_COMMITTER_EMAIL"_s, u"test@tovan.invalid"_s);
    // A temporary folder is never inside a repository the machine may have higher up.
    environment.insert(u"GIT_CEILING_DIRECTORIES"_s, QFileInfo(home).absolutePath());
    environment.insert(u"LC_ALL"_s, u"C"_s);
    environment.insert(u"LANGUAGE"_s, u"C"_s);
    return environment;
}

QString gitExecutable()
{
    if (QFileInfo::exists(u"/usr/bin/git"_s))
        return u"/usr/bin/git"_s;
    return QStandardPaths::findExecutable(u"git"_s);
}

// mkpath creates home and home/repo in one go. m_path must be set before git() runs, as it is the
// working directory. Naming the branch keeps git's own default out of it; addOrigin pushes main by
// that name.
TestRepository::TestRepository()
{
    QDir(m_root.path()).mkpath(u"home/repo"_s);
    m_path = home() + u"/repo"_s;
    git({ u"init"_s, u"-q"_s, u"-b"_s, u"main"_s });
}

GitOptions TestRepository::options() const
{
    return GitOptions { gitExecutable(), gitTestEnvironment(home()), {} };
}

// A failure is recorded with EXPECT, so the test carries on and the caller gets whatever output
// there was.
QString TestRepository::gitIn(const QString& directory, const QStringList& arguments) const
{
    QProcess process;
    process.setProgram(gitExecutable());
    process.setArguments(arguments);
    process.setWorkingDirectory(directory);
    process.setProcessEnvironment(gitTestEnvironment(home()));
    // Reading standard input gives end of file at once, so git cannot sit waiting for an answer.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    // False after 60 seconds, and also when git could not be started; the check below covers both.
    const bool finished = process.waitForFinished(60000);
    const QString standardError = QString::fromUtf8(process.readAllStandardError());
    EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        << "git " << arguments.join(u' ').toStdString() << ": " << standardError.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A failed ASSERT leaves this function only, not the calling test. The file is closed on return,
// so a git command run next sees the whole content.
void TestRepository::write(const QString& relative, const QByteArray& content) const
{
    const QString file = filePath(relative);
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.toStdString();
    out.write(content);
}

// A missing file and an empty one both read as empty; exists() tells them apart.
QByteArray TestRepository::read(const QString& relative) const
{
    QFile in(filePath(relative));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

bool TestRepository::exists(const QString& relative) const
{
    return QFileInfo::exists(filePath(relative));
}

// Stages new, changed and deleted files alike. With nothing to commit git exits with an error,
// which fails the test.
void TestRepository::commitAll(const QString& message) const
{
    git({ u"add"_s, u"-A"_s });
    git({ u"commit"_s, u"-q"_s, u"-m"_s, message });
}

// Needs a commit on main first, since git cannot push a branch that has none. The bare repository
// lies outside the working tree, so commitAll never picks it up.
QString TestRepository::addOrigin() const
{
    const QString origin = m_root.filePath(u"origin.git"_s);
    gitIn(m_root.path(), { u"init"_s, u"-q"_s, u"--bare"_s, u"-b"_s, u"main"_s, origin });
    git({ u"remote"_s, u"add"_s, u"origin"_s, origin });
    git({ u"push"_s, u"-q"_s, u"-u"_s, u"origin"_s, u"main"_s });
    return origin;
}

StubbornHttpRemote::StubbornHttpRemote(Behaviour behaviour)
    : m_behaviour(behaviour)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // The sockets become children of this object because release() finds them through
        // findChildren.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        }
    });
    // Port 0 lets the system choose a free port, which url() reads back.
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
}

QString StubbornHttpRemote::url() const
{
    return u"http://127.0.0.1:%1/repo.git"_s.arg(m_server.serverPort());
}

void StubbornHttpRemote::release()
{
    for (QTcpSocket* socket : findChildren<QTcpSocket*>())
        socket->abort();
}

// A request may arrive in pieces, so the bytes so far are kept on the socket itself and
// connections do not mix.
void StubbornHttpRemote::onReadable(QTcpSocket* socket)
{
    // Requests carry no body: one ends with its blank line.
    const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    if (!request.contains("\r\n\r\n"))
        return;
    // Emptied so that the next request on this connection starts afresh. The count goes up before
    // the silent check, so unanswered requests count too.
    socket->setProperty("request", QByteArray());
    ++m_requests;
    if (m_behaviour == Behaviour::silent)
        return;
    // The zero length tells git the answer is complete although the connection stays open.
    socket->write("HTTP/1.1 401 Unauthorized\r\n"
                  "WWW-Authenticate: Basic realm=\"tovan\"\r\n"
                  "Content-Length: 0\r\n"
                  "\r\n");
}

} // namespace tovan::test
