/*
 * Builds the record texts, keeps the list of open viewers and works out which slice each plane
 * shows. A SliceViewerState starts with empty planes; install stores the slices and sets every
 * plane's count and middle position, and from then on move and follow change only the position.
 * Both compute the new position with a free function, movedIndex or linkedIndex, and report
 * whether it differs from the old one. shownImage combines that position with the heat-map switch
 * to pick an image.
 */
#include "slice_viewer_state.h"

#include <algorithm>
#include <cmath>

namespace logic {

QString scanDate(const RecordModel &record)
{
    return record.year + QStringLiteral("年") + record.month + QStringLiteral("月") + record.day + QStringLiteral("日");
}

RecordTileTexts recordTileTexts(const RecordModel &record)
{
    // A score of 0 means the test was not taken.
    const QString mmse = record.mmseScore == QStringLiteral("0") ? QStringLiteral("--") : record.mmseScore;
    // Filled by position, so the order must match the members of RecordTileTexts; all five are
    // strings, and a swap would still compile.
    return {
        scanDate(record),
        QStringLiteral("認知測驗分數 : ") + mmse,
        QStringLiteral("實際年齡 : ") + record.actualAge + QStringLiteral(" 歲"),
        QStringLiteral("腦部年齡 : ") + record.brainAge + QStringLiteral("歲"),
        QStringLiteral("失智症評估 : ") + record.riskScore,
    };
}

QString viewerAgesLine(const RecordModel &record)
{
    return QStringLiteral("實際年齡 / 腦部年齡: ") + record.actualAge + QStringLiteral(" / ") + record.brainAge +
           QStringLiteral(" 歲");
}

bool OpenViewers::open(int position)
{
    if (m_positions.contains(position))
        return false;
    m_positions.append(position);
    return true;
}

bool OpenViewers::close(int position)
{
    return m_positions.removeOne(position);
}

QList<int> OpenViewers::shownOrder() const
{
    QList<int> order(m_positions.crbegin(), m_positions.crend());
    return order;
}

int middleSlice(int count)
{
    return std::max(count, 0) / 2;
}

int movedIndex(int index, int count, PlaneMove move)
{
    // Held at 0 for an empty plane, so that Last gives 0 and not -1.
    const int last = std::max(count - 1, 0);
    switch (move) {
    case PlaneMove::Forward:
        return index < count - 1 ? index + 1 : index;
    case PlaneMove::Backward:
        return index >= 1 ? index - 1 : index;
    case PlaneMove::PageForward:
        // From 35 of 40 slices this gives min(45, 39) = 39.
        return index < count - 1 ? std::min(index + kPageStep, last) : index;
    case PlaneMove::PageBackward:
        return index >= 1 ? std::max(index - kPageStep, 0) : index;
    case PlaneMove::First:
        return 0;
    case PlaneMove::Last:
        return last;
    }
    return index;
}

int linkedIndex(int sourceIndex, int sourceCount, int count)
{
    if (count <= 0)
        return 0;
    const int last = count - 1;
    if (sourceCount == count)
        return std::clamp(sourceIndex, 0, last);
    // Also keeps the division below from dividing by sourceCount - 1 = 0.
    if (sourceCount <= 1)
        return middleSlice(count);
    // Position 10 of 21 is 10 / 20 = 0.5 of the way; among 40 slices that is 0.5 * 39 = 19.5,
    // rounded to 20.
    const double fraction = double(std::clamp(sourceIndex, 0, sourceCount - 1)) / double(sourceCount - 1);
    return std::clamp(int(std::lround(fraction * last)), 0, last);
}

const QStringList &planeKeys()
{
    // A key's place in this list is also its plane's place in m_planes, which has room for exactly
    // three.
    static const QStringList keys = SliceSet::viewKeys().mid(0, 3);
    return keys;
}

SliceViewerState::Plane *SliceViewerState::find(const QString &planeKey)
{
    const qsizetype at = planeKeys().indexOf(planeKey);
    return at < 0 ? nullptr : &m_planes[at];
}

const SliceViewerState::Plane *SliceViewerState::find(const QString &planeKey) const
{
    const qsizetype at = planeKeys().indexOf(planeKey);
    return at < 0 ? nullptr : &m_planes[at];
}

void SliceViewerState::install(SliceSet slices)
{
    m_slices = std::move(slices);
    for (qsizetype i = 0; i < planeKeys().size(); ++i) {
        // The count comes from the file list, not from the decoded images, so shownImage has to
        // check the image list's own length.
        const int count = static_cast<int>(m_slices->files(planeKeys().at(i)).size());
        m_planes[i] = {middleSlice(count), count};
    }
}

int SliceViewerState::index(const QString &planeKey) const
{
    const Plane *plane = find(planeKey);
    return plane ? plane->index : 0;
}

int SliceViewerState::count(const QString &planeKey) const
{
    const Plane *plane = find(planeKey);
    return plane ? plane->count : 0;
}

bool SliceViewerState::move(const QString &planeKey, PlaneMove move)
{
    Plane *plane = find(planeKey);
    if (!plane)
        return false;
    const int moved = movedIndex(plane->index, plane->count, move);
    if (moved == plane->index)
        return false;
    plane->index = moved;
    return true;
}

bool SliceViewerState::follow(const QString &planeKey, int sourceIndex, int sourceCount)
{
    Plane *plane = find(planeKey);
    if (!plane || !m_slices || sourceCount <= 0)
        return false;
    const int moved = linkedIndex(sourceIndex, sourceCount, plane->count);
    if (moved == plane->index)
        return false;
    plane->index = moved;
    return true;
}

std::optional<QImage> SliceViewerState::shownImage(const QString &planeKey) const
{
    const Plane *plane = find(planeKey);
    if (!m_slices || !plane)
        return std::nullopt;
    const QString key = m_showHeatMap ? SliceSet::heatMapKey(planeKey) : planeKey;
    const QList<QImage> &images = m_slices->images(key);
    // The position is bounded by the file count, and the chosen image list, plain or heat map, can
    // be shorter than that.
    if (plane->index >= images.size())
        return std::nullopt;
    return images.at(plane->index);
}

QString sliceIndexHint(int index, int count)
{
    // Without this case the range would read 0–-1.
    if (count <= 0)
        return QStringLiteral("%1（共 0 張）").arg(index);
    return QStringLiteral("%1（0–%2，共 %3 張）").arg(index).arg(count - 1).arg(count);
}

QString sliceProgressText(bool preparing, int percent, qint64 received)
{
    const QString stage = preparing ? QStringLiteral("解碼") : QStringLiteral("下載");
    // A negative percent means the total is unknown, and the amount received is shown instead:
    // 3670016 bytes read as 3.5 MB.
    if (percent >= 0)
        return stage + QStringLiteral(" %1%").arg(std::min(percent, 100));
    return stage + QStringLiteral(" %1 MB").arg(double(received) / (1024.0 * 1024.0), 0, 'f', 1);
}

} // namespace logic
