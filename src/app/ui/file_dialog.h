#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

// How the app asks the user for a file. Pages and screens receive one at construction (the app hands
// native()); tests hand a scripted one. Each call answers the chosen path, or nothing when the user cancelled.
struct FileDialogs {
    // filter: a name filter as Qt's file dialogs take it, e.g. "NIfTI (*.nii *.gz *.nii.gz)".
    std::function<std::optional<QString>(QWidget *parent, const QString &filter)> openFile;
    std::function<std::optional<QString>(QWidget *parent, const QString &suggestedName, const QString &filter)>
        saveFile;

    // The platform's own modal dialogs, without a caption of ours: the platform's default title shows.
    static FileDialogs native();
};
