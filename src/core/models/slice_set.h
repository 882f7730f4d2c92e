#pragma once

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

// The cached slice images of one record: for each of the six view keys, in their fixed order, the image files
// in slice order and, beside each file, its image already decoded (a null image where the file could not be
// decoded), so that whoever shows them need not read back what was just written.
class SliceSet final {
public:
    // "axial", "coronal", "sagittal", then the heat-map views "gradCAM_" + plane, in this order.
    static const QStringList &viewKeys();
    static QString heatMapKey(const QString &planeKey) { return QStringLiteral("gradCAM_") + planeKey; }

    SliceSet(); // all six keys, each with no files

    QStringList keys() const;
    const QStringList &files(const QString &viewKey) const; // empty for an unknown key
    // Element i is the image of files(viewKey)[i]; empty for an unknown key.
    const QList<QImage> &images(const QString &viewKey) const;
    void append(const QString &viewKey, const QString &file, const QImage &image = QImage());

private:
    struct View {
        QString key;
        QStringList files;
        QList<QImage> images;
    };
    const View *find(const QString &viewKey) const;

    QList<View> m_views;
};
