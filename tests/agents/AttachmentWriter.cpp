// Stores attachments without end and says after each one where it went, so a test can
// kill it at any point and check what the folder kept.
//   tovan-attachment-writer DIRECTORY BYTES
#include "agents/AgentAttachments.h"

#include <cstdio>
#include <cstdlib>

using namespace tovan;

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const QString directory = QString::fromLocal8Bit(argv[1]);
    QByteArray data(std::atoi(argv[2]), '\0');
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 26);
    for (;;) {
        const auto stored = AgentAttachments::store(directory, QStringLiteral("upload.bin"), data);
        if (!stored) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(stored.error()));
            return 4;
        }
        std::printf("%s\n", qUtf8Printable(*stored));
        std::fflush(stdout);
    }
}
