#pragma once

class QWidget;

// The empty bar above a workspace: only the standard back arrow at its left edge, which pops the screen and
// runs nothing of the workspace's own.
QWidget *makeAppBar(QWidget *screen);
