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
        m_views.append({key, QStringList()});
}

QStringList SliceSet::keys() const
{
    QStringList keys;
    for (const auto &view : m_views)
        keys.append(view.first);
    return keys;
}

const QStringList &SliceSet::files(const QString &viewKey) const
{
    for (const auto &view : m_views) {
        if (view.first == viewKey)
            return view.second;
    }
    static const QStringList none;
    return none;
}

void SliceSet::append(const QString &viewKey, const QString &file)
{
    // The set holds exactly the six view keys; a file under any other key has no place in it.
    for (auto &view : m_views) {
        if (view.first == viewKey) {
            view.second.append(file);
            return;
        }
    }
}
