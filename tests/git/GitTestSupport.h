#pragma once

#include "git/GitManager.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include <vector>

namespace tovan::test {

// git's environment in tests: a home of the test's own, no system or user configuration,
// a fixed identity, English messages and no proxies. The user's own git setup never
// takes part.
QProcessEnvironment gitTestEnvironment(const QString& home);

// git on this machine: "/usr/bin/git", else the one on PATH.
QString gitExecutable();

// A temporary folder with a home directory ("home") and a fresh repository on branch
// main ("home/repo") in it, and helpers to shape the repository with real git.
class TestRepository {
public:
    TestRepository();

    bool isValid() const { return m_root.isValid(); }
    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString path() const { return m_path; }
    QString filePath(const QString& relative) const { return m_path + QLatin1Char('/') + relative; }
    GitOptions options() const;

    // Runs git in the repository (or in `directory`) and returns its standard output; a
    // failure fails the test.
    QString git(const QStringList& arguments) const { return gitIn(m_path, arguments); }
    QString gitIn(const QString& directory, const QStringList& arguments) const;

    void write(const QString& relative, const QByteArray& content) const;
    QByteArray read(const QString& relative) const;
    bool exists(const QString& relative) const;
    void commitAll(const QString& message) const;

    // A bare repository beside this one, set up as its "origin" with main pushed and
    // tracked.
    QString addOrigin() const;

private:
    QTemporaryDir m_root;
    QString m_path;
};

// A git remote over HTTP that never lets git in: it either asks for a login (401) or
// keeps git waiting without a word until released. Lives on the main thread.
class StubbornHttpRemote : public QObject {
    Q_OBJECT

public:
    enum class Behaviour { askForLogin, silent };

    explicit StubbornHttpRemote(Behaviour behaviour);

    QString url() const;
    // Requests that reached it so far.
    int requestCount() const { return m_requests; }
    // Closes every connection it holds (a silent remote lets git fail that way).
    void release();

private:
    void onReadable(QTcpSocket* socket);

    QTcpServer m_server;
    Behaviour m_behaviour;
    int m_requests = 0;
};

} // namespace tovan::test
