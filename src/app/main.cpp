#include "my_app.h"

#include "api/desktop_facilities.h"

#include <QApplication>
#include <QWidget>

#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    platform::registerDesktopFacilities();
    MyApp::configure(app);
    const std::unique_ptr<QWidget> window(MyApp::createWindow());
    window->show();
    return app.exec();
}
