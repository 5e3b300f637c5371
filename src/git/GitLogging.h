/*
 * Declares the two logging categories; GitManager.cpp defines lcGit.
 */
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcGit)
Q_DECLARE_LOGGING_CATEGORY(lcFilesystem)
