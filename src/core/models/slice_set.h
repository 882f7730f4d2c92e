#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// The cached slice images of one record: for each of the six view keys, in their fixed order, the image files
// in slice order.
class SliceSet final {
public:
    // "axial", "coronal", "sagittal", then the heat-map views "gradCAM_" + plane, in this order.
    static const QStringList &viewKeys();
    static QString heatMapKey(const QString &planeKey) { return QStringLiteral("gradCAM_") + planeKey; }

    SliceSet(); // all six keys, each with no files

    QStringList keys() const;
    const QStringList &files(const QString &viewKey) const; // empty for an unknown key
    void append(const QString &viewKey, const QString &file);

private:
    QList<QPair<QString, QStringList>> m_views;
};
