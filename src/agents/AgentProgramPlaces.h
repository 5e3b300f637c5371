#pragma once

#include "AgentHostEnvironment.h"

#include <QString>
#include <QStringList>

namespace tovan {

// Where Node's package managers put the programs they install for the user, read from
// their own settings and folders: nothing is run.
namespace AgentProgramPlaces {

// npm's global prefix: NPM_CONFIG_PREFIX, else the "prefix" of the user's .npmrc; empty
// when neither says.
QString npmPrefix(const AgentHostEnvironment& host);

// The bin folders of nvm's versions of node ($NVM_DIR, else ~/.nvm): the version its
// "default" alias names first, then the others, newest first.
QStringList nvmFolders(const AgentHostEnvironment& host);

// In this order: nvm's folders, volta's ($VOLTA_HOME, else ~/.volta), bun's ($BUN_INSTALL,
// else ~/.bun), pnpm's ($PNPM_HOME, else its data folder), and the shims of asdf
// ($ASDF_DATA_DIR, else ~/.asdf) and mise ($MISE_DATA_DIR, else its data folder).
QStringList nodeManagerFolders(const AgentHostEnvironment& host);

} // namespace AgentProgramPlaces

} // namespace tovan
