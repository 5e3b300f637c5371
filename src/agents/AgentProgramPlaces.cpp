/*
 * Works out the folders where Node's package managers keep the user's programs, from environment
 * variables, .npmrc and nvm's files. nodeManagerFolders puts the result of nvmFolders first and
 * adds one folder for each other manager; nvmFolders sorts the versions on disk and moves the one
 * the default alias resolves to to the front. An empty string stands for a folder that cannot be
 * named, and the helpers pass it on until it is dropped at the end. The other managers' folders
 * are not checked for existence, so a caller must expect paths that lead nowhere.
 */
#include "AgentProgramPlaces.h"

#include "shared/HomePath.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace tovan::AgentProgramPlaces {

namespace {

// A folder named by a variable of the user's environment, else `fallback` below the home
// folder (empty when there is none).
QString folderOf(const AgentHostEnvironment& host, const QString& variable, const QString& fallback)
{
    // An unset or relative value falls back to the home folder; a relative one would name a
    // different place with each current directory.
    const QString value = host.userEnvironment().value(variable);
    if (QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return host.homePath(fallback);
}

// With XDG_DATA_HOME at "/data", "pnpm" gives "/data/pnpm"; when it is unset or relative, the
// folder is .local/share/pnpm below the home folder.
QString dataFolder(const AgentHostEnvironment& host, const QString& name)
{
    const QString dataHome = host.userEnvironment().value(u"XDG_DATA_HOME"_s);
    if (QDir::isAbsolutePath(dataHome))
        return QDir::cleanPath(dataHome) + u'/' + name;
    return host.homePath(u".local/share/"_s + name);
}

// An empty folder stays empty; joined blindly, it would turn "bin" into "/bin".
QString below(const QString& folder, const QString& name)
{
    return folder.isEmpty() ? QString() : folder + u'/' + name;
}

QString firstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine(256)).trimmed();
}

// One installed version of node, "v22.11.0", as numbers.
struct NodeVersion {
    QString folder;
    std::vector<int> numbers;
};

// "v22.11.0" gives {22, 11, 0} and "22" gives {22}; one part that is not a number, as in "22.x",
// rejects the whole text.
std::optional<std::vector<int>> versionNumbers(QStringView text)
{
    if (text.startsWith(u'v'))
        text = text.mid(1);
    std::vector<int> numbers;
    for (const QStringView part : text.split(u'.')) {
        bool ok = false;
        const int number = part.toInt(&ok);
        if (!ok || number < 0)
            return std::nullopt;
        numbers.push_back(number);
    }
    return numbers;
}

// Newest first.
std::vector<NodeVersion> installedVersions(const QString& nvmDirectory)
{
    std::vector<NodeVersion> versions;
    const QString root = nvmDirectory + u"/versions/node"_s;
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (auto numbers = versionNumbers(name); numbers && name.startsWith(u'v'))
            versions.push_back({ root + u'/' + name, std::move(*numbers) });
    // Compared number by number, so v22.11.0 comes before v22.9.0; as text the order would be the
    // reverse.
    std::sort(versions.begin(), versions.end(),
              [](const NodeVersion& a, const NodeVersion& b) { return a.numbers > b.numbers; });
    return versions;
}

// What the "default" alias comes to once aliases that name aliases are followed ("lts/*"
// names "lts/jod", which names "v22.11.0"): a version, possibly partial ("22"), or "node"
// for the newest; empty for none or "system".
QString defaultVersion(const QString& nvmDirectory)
{
    QString value = u"default"_s;
    for (int hop = 0; hop < 8; ++hop) {
        if (value == u"node"_s || value == u"stable"_s)
            return u"node"_s;
        // The value becomes part of a path below the alias folder, so one that could lead out of
        // it ends the search.
        if (value == u"system"_s || value.isEmpty() || value.contains(u".."_s) || value.startsWith(u'/'))
            return {};
        const QString aliasFile = nvmDirectory + u"/alias/"_s + value;
        // Without a default alias the first pass returns "default" itself; versionNumbers rejects
        // that, and nvmFolders keeps plain newest-first order.
        if (!QFile::exists(aliasFile))
            return value;
        value = firstLine(aliasFile);
    }
    return {};
}

} // namespace

QString npmPrefix(const AgentHostEnvironment& host)
{
    // npm reads its prefix from the environment first, then from the user's .npmrc.
    for (const auto* name : { "NPM_CONFIG_PREFIX", "npm_config_prefix" })
        if (const QString prefix = host.userEnvironment().value(QString::fromLatin1(name)).trimmed(); !prefix.isEmpty())
            return prefix;
    QFile npmrc(host.homePath(u".npmrc"_s));
    if (npmrc.fileName().isEmpty() || !npmrc.open(QIODevice::ReadOnly))
        return {};
    while (!npmrc.atEnd()) {
        const QString line = QString::fromUtf8(npmrc.readLine()).trimmed();
        const qsizetype equals = line.indexOf(u'=');
        // The key must match whole, so "prefix = /opt/npm" counts and "my-prefix=/opt/npm" does
        // not. The first match ends the search.
        if (equals > 0 && line.left(equals).trimmed() == u"prefix"_s)
            return expandHome(line.mid(equals + 1).trimmed(), host.home());
    }
    return {};
}

QStringList nvmFolders(const AgentHostEnvironment& host)
{
    const QString nvmDirectory = folderOf(host, u"NVM_DIR"_s, u".nvm"_s);
    if (nvmDirectory.isEmpty())
        return {};
    const std::vector<NodeVersion> versions = installedVersions(nvmDirectory);
    QStringList folders;
    const QString wanted = defaultVersion(nvmDirectory);
    if (wanted == u"node"_s && !versions.empty()) {
        folders << versions.front().folder + u"/bin"_s;
    } else if (const auto numbers = versionNumbers(wanted); numbers && !wanted.isEmpty()) {
        // "22" and "v22.11" name the newest version they begin.
        const auto match = std::find_if(versions.begin(), versions.end(), [&](const NodeVersion& version) {
            // The versions run newest first, so the first match is the newest. The size test must
            // come before std::equal, which reads as many numbers from the version as `numbers`
            // holds: {22, 11} is checked against the first two of {22, 11, 0}.
            return version.numbers.size() >= numbers->size()
                && std::equal(numbers->begin(), numbers->end(), version.numbers.begin());
        });
        if (match != versions.end())
            folders << match->folder + u"/bin"_s;
    }
    // The version already put first is not listed again.
    for (const NodeVersion& version : versions)
        if (const QString folder = version.folder + u"/bin"_s; !folders.contains(folder))
            folders << folder;
    return folders;
}

QStringList nodeManagerFolders(const AgentHostEnvironment& host)
{
    QStringList folders = nvmFolders(host);
    folders << below(folderOf(host, u"VOLTA_HOME"_s, u".volta"_s), u"bin"_s)
            << below(folderOf(host, u"BUN_INSTALL"_s, u".bun"_s), u"bin"_s);
    const QString pnpmHome = host.userEnvironment().value(u"PNPM_HOME"_s);
    // PNPM_HOME holds the programs itself, so no "bin" is added.
    folders << (QDir::isAbsolutePath(pnpmHome) ? QDir::cleanPath(pnpmHome) : dataFolder(host, u"pnpm"_s));
    folders << below(folderOf(host, u"ASDF_DATA_DIR"_s, u".asdf"_s), u"shims"_s);
    const QString miseData = host.userEnvironment().value(u"MISE_DATA_DIR"_s);
    folders << below(QDir::isAbsolutePath(miseData) ? QDir::cleanPath(miseData) : dataFolder(host, u"mise"_s),
                     u"shims"_s);
    folders.removeAll(QString());
    return folders;
}

} // namespace tovan::AgentProgramPlaces
