/*
 * Builds the MCP configuration text from the path of kobalind-cli next to the executable, and can
 * place that text on the clipboard.
 */
#include <Kobalind/Views/ConfigBlock.h>

#include <Kobalind/Model/AppModel.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

namespace kobalind::app::ConfigBlock {

QString cliPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/kobalind-cli"); }

QString text() {
    // The UTF-8 bytes are kept in a local variable so the string_view stays valid for the call.
    const QByteArray path = cliPath().toUtf8();
    return QString::fromStdString(AppModel::mcpConfigBlock(std::string_view(path.constData(), path.size())));
}

void copyToClipboard() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    clipboard->clear();
    clipboard->setText(text());
}

} // namespace kobalind::app::ConfigBlock
