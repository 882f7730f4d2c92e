/*
 * Fills the two callbacks with Qt's static file dialogs. Both answers go through one helper,
 * because Qt reports a cancelled dialog as an empty path and callers expect nullopt.
 */
#include "file_dialog.h"

#include <QFileDialog>

namespace {

std::optional<QString> chosen(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt; // cancelled
    return path;
}

} // namespace

FileDialogs FileDialogs::native()
{
    FileDialogs dialogs;
    dialogs.openFile = [](QWidget *parent, const QString &filter) {
        return chosen(QFileDialog::getOpenFileName(parent, QString(), QString(), filter));
    };
    dialogs.saveFile = [](QWidget *parent, const QString &suggestedName, const QString &filter) {
        return chosen(QFileDialog::getSaveFileName(parent, QString(), suggestedName, filter));
    };
    return dialogs;
}
