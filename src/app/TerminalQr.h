#pragma once

#include <QString>

namespace tovan {

class QrCode;

// The QR code as text: Unicode half blocks, two module rows per line, light modules drawn
// as blocks so that the code reads on the usual dark terminal background.
QString renderQrForTerminal(const QrCode& code);

} // namespace tovan
