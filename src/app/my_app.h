#pragma once

#include "ui/file_dialog.h"

#include <QSize>
#include <QString>

#include <optional>

class QApplication;
class QWidget;

// The root of the application: title, theme, window and the route generator.
class MyApp final {
public:
    static QString title() { return QStringLiteral("Mirandolen"); }
    // The smallest window in which every screen still holds: the 2 : 9 : 3 columns leave the page room for a
    // 500-wide card and the panel room for its 180-wide picture.
    static QSize minimumWindowSize() { return {1024, 640}; }

    // Applies the application-wide settings (title, dark theme, fonts) to app.
    static void configure(QApplication &app);
    // The main window with the sign-in screen at the bottom of its navigation stack. Owned by the caller. Its
    // screens ask for files through fileDialogs.
    static QWidget *createWindow(FileDialogs fileDialogs = FileDialogs::native());
    // Resolves a route name; the only place where route names are compared.
    static QWidget *generateRoute(const QString &name, const std::optional<QString> &argument,
                                  const FileDialogs &fileDialogs = FileDialogs::native());
};
