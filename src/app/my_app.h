#pragma once

#include "ui/file_dialog.h"

#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

class QApplication;
class QCoreApplication;
class QWidget;

// The root of the application: title, theme, window and the route generator.
class MyApp final {
public:
    static QString title() { return QStringLiteral("Mirandolen"); }
    // The smallest window in which every screen still holds: the 2 : 9 : 3 columns leave the page room for a
    // 500-wide card and the panel room for its 180-wide picture.
    static QSize minimumWindowSize() { return {1024, 640}; }
    // The size the window opens at where the screen has room for it.
    static QSize preferredWindowSize() { return {1600, 900}; }
    // The reverse-DNS id of the application: its desktop entry, metainfo and icon are named after it.
    static QString applicationId();
    static QString version();

    // Name and version: all that --help and --version need, so they run without a display.
    static void setIdentity(QCoreApplication &app);
    // Applies the application-wide settings (identity, icon, Qt's own texts in Chinese, dark theme, fonts) to app.
    static void configure(QApplication &app);
    // Where the first window opens on a screen whose available area is available: the preferred size, or the
    // available size on a smaller screen (never below the minimum), centred.
    static QRect initialWindowGeometry(const QRect &available);
    // Moves and sizes window by initialWindowGeometry for the screen it will show on.
    static void placeOnScreen(QWidget *window);
    // The main window with the sign-in screen at the bottom of its navigation stack. Owned by the caller. Its
    // screens ask for files through fileDialogs.
    static QWidget *createWindow(FileDialogs fileDialogs = FileDialogs::native());
    // Resolves a route name; the only place where route names are compared.
    static QWidget *generateRoute(const QString &name, const std::optional<QString> &argument,
                                  const FileDialogs &fileDialogs = FileDialogs::native());
};
