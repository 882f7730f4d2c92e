#pragma once

#include "models/record_model.h"
#include "models/slice_set.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The records page and its slice viewers as plain values: what a record tile and a viewer's header read, which
// viewers are open and in which order, and each plane's position among its slices. The widgets show these and
// forward the user's gestures to them.
namespace logic {

// ---- Record texts --------------------------------------------------------------------------------------------

// The scan date as 2024年03月15日; the parts as they stand ("--年--月--日" for a record without a date).
QString scanDate(const RecordModel &record);

// The five lines of a record tile, top to bottom.
struct RecordTileTexts {
    QString date;
    QString mmse;
    QString actualAge;
    QString brainAge;
    QString risk;

    QStringList lines() const { return {date, mmse, actualAge, brainAge, risk}; }
};
RecordTileTexts recordTileTexts(const RecordModel &record);

// The viewer header's second line: "實際年齡 / 腦部年齡: 65 / 67.2 歲".
QString viewerAgesLine(const RecordModel &record);

// ---- Open viewers --------------------------------------------------------------------------------------------

// The record positions whose viewers are open, each at most once, in the order they were opened.
class OpenViewers final {
public:
    // False (and nothing changes) when the position is open already.
    bool open(int position);
    // False (and nothing changes) when the position is not open.
    bool close(int position);

    bool contains(int position) const { return m_positions.contains(position); }
    const QList<int> &openingOrder() const { return m_positions; }
    // Newest first: the order in which the page stacks the viewers under its picker.
    QList<int> shownOrder() const;

private:
    QList<int> m_positions;
};

// ---- One plane's position ------------------------------------------------------------------------------------

enum class PlaneMove {
    Forward,      // one slice on
    Backward,     // one slice back
    PageForward,  // ten on, at most to the last
    PageBackward, // ten back, at least to the first
    First,
    Last,
};

inline constexpr int kPageStep = 10;

// Where a plane starts among count slices: the middle one, rounded down (40 -> 20, 41 -> 20, 1 -> 0, 0 -> 0).
int middleSlice(int count);

// The position after move, staying within 0 .. count - 1 (at 0 while count is 0); never wraps around.
int movedIndex(int index, int count, PlaneMove move);

// Where a linked viewer puts a plane of count slices when another viewer's same plane moved to sourceIndex of
// sourceCount: the same index when the counts agree, otherwise the same fraction of the way from the first slice
// to the last, rounded to the nearest (a source of one slice counts as the middle). Within 0 .. count - 1.
int linkedIndex(int sourceIndex, int sourceCount, int count);

// The three planes, left to right.
const QStringList &planeKeys();

// What a viewer card holds: the downloaded slices, each plane's position and count, and the heat-map switch.
class SliceViewerState final {
public:
    bool isLoaded() const { return m_slices.has_value(); }
    const std::optional<SliceSet> &slices() const { return m_slices; }

    // Keeps the slices and puts each plane on its middle slice.
    void install(SliceSet slices);

    int index(const QString &planeKey) const;
    int count(const QString &planeKey) const;
    // Moves one plane; true when its position changed. An unknown plane does not move.
    bool move(const QString &planeKey, PlaneMove move);
    // Puts one plane where another viewer's same plane now is (see linkedIndex); true when its position changed.
    // Nothing moves while this viewer's slices are not in or the other one's count is 0.
    bool follow(const QString &planeKey, int sourceIndex, int sourceCount);

    // Whether the viewer moves in step with the other linked viewers of its page.
    bool isLinked() const { return m_linked; }
    void setLinked(bool on) { m_linked = on; }

    bool showHeatMap() const { return m_showHeatMap; }
    void setShowHeatMap(bool on) { m_showHeatMap = on; }

    // The image a plane shows at its position, from the heat-map list while the switch is on, else from the
    // plain list: none while the slices are not in or that list is too short for the position (the plane then
    // shows its progress indicator). A null image is one that failed to decode.
    std::optional<QImage> shownImage(const QString &planeKey) const;

private:
    struct Plane {
        int index = 0;
        int count = 0;
    };
    Plane *find(const QString &planeKey);
    const Plane *find(const QString &planeKey) const;

    std::optional<SliceSet> m_slices;
    Plane m_planes[3];
    bool m_showHeatMap = false;
    bool m_linked = false;
};

// Shown when hovering a plane's index: the position as the box shows it, counted from 0, with the range and the
// number of slices: "20（0–39，共 40 張）" at position 20 of 40, "0（共 0 張）" without slices.
QString sliceIndexHint(int index, int count);

// Shown under a plane's progress indicator while its record loads: "下載 42%" while the answer arrives ("下載
// 3.5 MB" when its length is unknown, percent -1), then "解碼 80%" while its images are prepared.
QString sliceProgressText(bool preparing, int percent, qint64 received);

} // namespace logic
