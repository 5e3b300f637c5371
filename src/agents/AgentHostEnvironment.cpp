#include "AgentHostEnvironment.h"

#include <QFileInfo>

namespace tovan {

bool isExecutableFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace tovan
