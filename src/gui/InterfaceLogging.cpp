/*
 * Defines the logging category that the interface's code reports through.
 */
#include "InterfaceLogging.h"

Q_LOGGING_CATEGORY(lcInterface, "Interface")
