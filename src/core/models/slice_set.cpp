/*
 * Keeps one record's slice files and decoded images in six slots, which the constructor creates in
 * viewKeys() order. Reads and appends find their slot by exact, case-sensitive key; an unknown key
 * reads as empty and is dropped on append.
 */
#include "slice_set.h"

const QStringList &SliceSet::viewKeys()
{
    static const QStringList keys = {
        QStringLiteral("axial"),         QStringLiteral("coronal"),         QStringLiteral("sagittal"),
        QStringLiteral("gradCAM_axial"), QStringLiteral("gradCAM_coronal"), QStringLiteral("gradCAM_sagittal"),
    };
    return keys;
}

SliceSet::SliceSet()
{
    for (const QString &key : viewKeys())
        m_views.append({key, {}, {}});
}

QStringList SliceSet::keys() const
{
    QStringList keys;
    for (const auto &view : m_views)
        keys.append(view.key);
    return keys;
}

const SliceSet::View *SliceSet::find(const QString &viewKey) const
{
    for (const auto &view : m_views) {
        if (view.key == viewKey)
            return &view;
    }
    return nullptr;
}

const QStringList &SliceSet::files(const QString &viewKey) const
{
    // Static, so that the reference returned for an unknown key outlives the call.
    static const QStringList none;
    const View *view = find(viewKey);
    return view ? view->files : none;
}

const QList<QImage> &SliceSet::images(const QString &viewKey) const
{
    static const QList<QImage> none;
    const View *view = find(viewKey);
    return view ? view->images : none;
}

void SliceSet::append(const QString &viewKey, const QString &file, const QImage &image)
{
    // The set holds exactly the six view keys; a file under any other key has no place in it.
    for (auto &view : m_views) {
        if (view.key == viewKey) {
            // Both lists grow together, so index i names the same slice in each.
            view.files.append(file);
            view.images.append(image);
            return;
        }
    }
}
