#pragma once

#include "models/record_model.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class CustomCard;
class QKeyEvent;
class QPushButton;

// The record picker: the title, a progress indicator until the records are in, then one tile per record in a
// grid of three columns, and "選擇", which hands the picked tile's position to onSelect. Once a tile is picked,
// one stays picked. The grid is one stop of the tab chain: the arrow keys, Home and End pick a tile, Enter opens
// the picked one.
class SelectRecordCard final : public QWidget {
    Q_OBJECT
public:
    using SelectAction = std::function<void(int position)>;

    // records: absent while they load.
    explicit SelectRecordCard(SelectAction onSelect, std::optional<QList<RecordModel>> records = std::nullopt,
                              QWidget *parent = nullptr);

    // The answer of the page's fetch: replaces the progress indicator with the tiles.
    void setRecords(const QList<RecordModel> &records);

    int selectedIndex() const { return m_selectedIndex; }
    bool isLoading() const { return !m_hasRecords; }
    const QList<CustomCard *> &tiles() const { return m_tiles; }
    QPushButton *selectButton() const { return m_selectButton; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    CustomCard *buildRecordCard(const RecordModel &record, int index);
    QPushButton *selectionButton();
    void pick(int index);
    bool handleKey(const QKeyEvent &key);

    SelectAction m_onSelect;
    int m_selectedIndex = -1;
    bool m_hasRecords = false;
    QList<CustomCard *> m_tiles;
    QWidget *m_body = nullptr; // the progress indicator or the grid
    QPushButton *m_selectButton = nullptr;
};
