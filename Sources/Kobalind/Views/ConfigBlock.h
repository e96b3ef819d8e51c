#pragma once
// The configuration block with which a desktop AI client starts the command-line tool as its MCP
// server, for the kobalind-cli that sits next to this program. Shown and copied by the settings and
// context windows.

#include <QString>

namespace kobalind::app::ConfigBlock {

// applicationDirPath() + "/kobalind-cli", worked out anew at every call.
QString cliPath();

// MCPServer::claudeConfigSnippet for cliPath().
QString text();

// Empties the clipboard, then puts text() on it as plain text. Reports nothing.
void copyToClipboard();

} // namespace kobalind::app::ConfigBlock
