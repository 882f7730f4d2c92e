#pragma once

#include <QWidget>

// The manager's workspace.
class ManagerScreen final : public QWidget {
    Q_OBJECT
public:
    explicit ManagerScreen(QWidget *parent = nullptr);
};
