#include "manager_screen.h"

#include "ui/app_bar.h"

#include <QVBoxLayout>

ManagerScreen::ManagerScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("managerScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeAppBar(this));
    layout->addStretch();
}
