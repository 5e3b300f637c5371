#pragma once

#include <QString>

namespace tovan {

// A path as a shell would read its leading "~": "~" is `home`, "~/x" is `home`/x; any other
// path, and every path when `home` is unknown (empty), is left as it is.
inline QString expandHome(const QString& path, const QString& home)
{
    if (home.isEmpty())
        return path;
    if (path == u"~")
        return home;
    if (path.startsWith(u"~/"))
        return home + path.mid(1);
    return path;
}

} // namespace tovan
