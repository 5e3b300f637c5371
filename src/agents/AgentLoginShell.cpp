#include "AgentLoginShell.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace tovan::AgentLoginShell {

namespace {

// What the shell or the asking sets, not the user; NO_COLOR and TERM are the launch
// rules' own, which every agent run gets anyway.
QStringList notTheUsers()
{
    return { u"_"_s,        u"SHLVL"_s, u"PWD"_s, u"OLDPWD"_s, QString::fromLatin1(kResolvingVariable),
             u"NO_COLOR"_s, u"TERM"_s };
}

} // namespace

AgentCommand environmentCommand(const QString& shell, bool interactive, const QByteArray& marker,
                                const QProcessEnvironment& hostEnvironment)
{
    // env by its path: a profile may have broken PATH. Every shell of note (sh, bash, zsh,
    // fish) reads the same words.
    const QString printMarker = u"printf '%s' '"_s + QString::fromLatin1(marker) + u"'"_s;
    const QString script = printMarker + u"; /usr/bin/env -0; "_s + printMarker;
    QStringList arguments { u"-l"_s };
    if (interactive)
        arguments << u"-i"_s;
    arguments << u"-c"_s << script;
    QProcessEnvironment environment = hostEnvironment;
    environment.insert(QString::fromLatin1(kResolvingVariable), u"1"_s);
    return { shell, arguments, environment };
}

std::optional<QProcessEnvironment> parseEnvironment(const QByteArray& output, const QByteArray& marker,
                                                    const QProcessEnvironment& hostEnvironment)
{
    const qsizetype begin = output.indexOf(marker);
    if (marker.isEmpty() || begin < 0)
        return std::nullopt;
    const qsizetype first = begin + marker.size();
    const qsizetype end = output.indexOf(marker, first);
    if (end < 0)
        return std::nullopt;
    QProcessEnvironment environment;
    for (const QByteArray& entry : output.mid(first, end - first).split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals <= 0)
            continue;
        environment.insert(QString::fromLocal8Bit(entry.left(equals)), QString::fromLocal8Bit(entry.mid(equals + 1)));
    }
    for (const QString& name : notTheUsers()) {
        environment.remove(name);
        if (hostEnvironment.contains(name))
            environment.insert(name, hostEnvironment.value(name));
    }
    return environment;
}

} // namespace tovan::AgentLoginShell
