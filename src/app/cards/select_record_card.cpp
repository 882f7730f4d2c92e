#include "select_record_card.h"

#include "cards/custom_card.h"
#include "logic/slice_viewer_state.h"
#include "ui/colors.h"
#include "ui/spinner.h"
#include "ui/text.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kColumns = 3;
constexpr int kGap = 10;
constexpr double kTileAspect = 1.7; // width : height
constexpr int kButtonWidth = 200;
constexpr int kTileWidthHint = 260; // what a tile would like to be wide where its place leaves it the choice
const QColor kTileFill = colors::cardFill.darker(135);

// Tiles in rows of three, each as wide as a third of the grid (less the gaps) and 1/1.7 as high; the grid is as
// high as its rows and never scrolls by itself.
class TileGrid final : public QWidget {
public:
    TileGrid(const QList<CustomCard *> &tiles, QWidget *parent) : QWidget(parent), m_tiles(tiles)
    {
        setObjectName(QStringLiteral("recordGrid"));
        setAccessibleName(QStringLiteral("紀錄"));
        // One stop in the tab chain for all tiles; the arrow keys move between them. A tap picks without moving
        // the keyboard here.
        setFocusPolicy(m_tiles.isEmpty() ? Qt::NoFocus : Qt::TabFocus);
        for (CustomCard *tile : m_tiles)
            tile->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const int rows = static_cast<int>((m_tiles.size() + kColumns - 1) / kColumns);
        if (rows == 0)
            return 0;
        return rows * tileHeight(width) + (rows - 1) * kGap;
    }
    QSize sizeHint() const override
    {
        const int width = kColumns * kTileWidthHint + (kColumns - 1) * kGap;
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        const double tileWidth = columnWidth(width());
        const int tileH = tileHeight(width());
        for (qsizetype i = 0; i < m_tiles.size(); ++i) {
            const int column = static_cast<int>(i % kColumns);
            const int row = static_cast<int>(i / kColumns);
            const int left = static_cast<int>(std::lround(column * (tileWidth + kGap)));
            const int right = static_cast<int>(std::lround(column * (tileWidth + kGap) + tileWidth));
            m_tiles.at(i)->setGeometry(left, row * (tileH + kGap), right - left, tileH);
        }
    }

private:
    static double columnWidth(int width) { return std::max(0.0, (width - (kColumns - 1) * kGap) / double(kColumns)); }
    static int tileHeight(int width) { return static_cast<int>(std::lround(columnWidth(width) / kTileAspect)); }

    QList<CustomCard *> m_tiles;
};

QWidget *loadingBody()
{
    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("recordsLoading"));
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 12, 0, 12);
    layout->addWidget(new Spinner(Qt::white, 36, body), 0, Qt::AlignCenter);
    return body;
}

} // namespace

SelectRecordCard::SelectRecordCard(SelectAction onSelect, std::optional<QList<RecordModel>> records, QWidget *parent)
    : QWidget(parent)
    , m_onSelect(std::move(onSelect))
{
    setObjectName(QStringLiteral("selectRecordCard"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    QLabel *title = text::label(QStringLiteral("選擇紀錄"), text::font(font(), 20, QFont::Bold), Qt::white, content);
    title->setObjectName(QStringLiteral("recordsTitle"));
    column->addWidget(title, 0, Qt::AlignLeft);
    m_body = loadingBody();
    column->addWidget(m_body);
    column->addWidget(selectionButton(), 0, Qt::AlignHCenter);

    // The card asks for no width of its own: the grid, and so the card, takes all the width its place has, and
    // the tiles grow with the window. The stretch wins the card that width beside stretches in a row too.
    // Preferred, not Maximum, in height as well: the height the tiles need grows with the width, past the hint.
    auto *card = new CustomCard(content);
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHorizontalStretch(1);
    setSizePolicy(policy);

    if (records)
        setRecords(*records);
}

void SelectRecordCard::setRecords(const QList<RecordModel> &records)
{
    m_hasRecords = true;
    m_selectedIndex = -1;
    m_tiles.clear();
    for (qsizetype i = 0; i < records.size(); ++i)
        m_tiles.append(buildRecordCard(records.at(i), static_cast<int>(i)));
    auto *grid = new TileGrid(m_tiles, nullptr);
    grid->installEventFilter(this);
    QLayout *column = m_body->parentWidget()->layout();
    delete column->replaceWidget(m_body, grid);
    m_body->deleteLater();
    m_body = grid;
    QWidget::setTabOrder(grid, m_selectButton);
}

CustomCard *SelectRecordCard::buildRecordCard(const RecordModel &record, int index)
{
    const logic::RecordTileTexts texts = logic::recordTileTexts(record);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QFont lineFont = text::font(font(), 12, QFont::Normal);
    const auto addLine = [&](const QString &line, const QFont &shownFont, const char *name) {
        QLabel *label = text::label(line, shownFont, Qt::white, content);
        label->setObjectName(QLatin1String(name));
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(label, 0, Qt::AlignLeft);
    };
    addLine(texts.date, text::font(font(), 14, QFont::Normal), "tileDate");
    column->addSpacing(5);
    addLine(texts.mmse, lineFont, "tileMmse");
    column->addSpacing(5);
    addLine(texts.actualAge, lineFont, "tileActualAge");
    addLine(texts.brainAge, lineFont, "tileBrainAge");
    column->addSpacing(5);
    addLine(texts.risk, lineFont, "tileRisk");
    column->addStretch();

    CustomCardStyle style;
    style.backgroundColor = kTileFill;
    auto *tile = new CustomCard(content, style);
    tile->setObjectName(QStringLiteral("recordTile"));
    tile->setProperty("position", index);
    tile->setAccessibleName(texts.date);
    tile->setCursor(Qt::PointingHandCursor);
    tile->installEventFilter(this);
    return tile;
}

QPushButton *SelectRecordCard::selectionButton()
{
    m_selectButton = new QPushButton(QStringLiteral("選擇"));
    m_selectButton->setObjectName(QStringLiteral("selectRecordButton"));
    m_selectButton->setFixedWidth(kButtonWidth);
    m_selectButton->setCursor(Qt::PointingHandCursor);
    m_selectButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; font-size: 18px;"
                                                 " border: 1px solid transparent; border-radius: 8px;"
                                                 " padding: 8px 0; }"
                                                 "QPushButton:focus { border: 1px solid white; }")
                                      .arg(colors::css(colors::accent)));
    connect(m_selectButton, &QPushButton::clicked, this, [this] {
        if (m_selectedIndex != -1 && m_onSelect)
            m_onSelect(m_selectedIndex);
    });
    return m_selectButton;
}

bool SelectRecordCard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_body && m_hasRecords) {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
            pick(m_selectedIndex); // the picked tile's outline tells where the keyboard is
        else if (event->type() == QEvent::KeyPress && handleKey(*static_cast<QKeyEvent *>(event)))
            return true;
    }
    // A tap: pressed and released on the same tile.
    if (event->type() == QEvent::MouseButtonRelease && watched->isWidgetType()) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const auto *tile = static_cast<QWidget *>(watched);
        const QVariant position = tile->property("position");
        if (mouse->button() == Qt::LeftButton && position.isValid() &&
            tile->rect().contains(mouse->position().toPoint()))
            pick(position.toInt());
    }
    return QWidget::eventFilter(watched, event);
}

bool SelectRecordCard::handleKey(const QKeyEvent &key)
{
    // Arrows move the pick in the grid, without wrapping; Enter opens the picked record as "選擇" does.
    const int last = static_cast<int>(m_tiles.size()) - 1;
    const int from = m_selectedIndex;
    int to = from;
    switch (key.key()) {
    case Qt::Key_Left:
        to = from - 1;
        break;
    case Qt::Key_Right:
        to = from + 1;
        break;
    case Qt::Key_Up:
        to = from - kColumns;
        break;
    case Qt::Key_Down:
        to = from + kColumns;
        break;
    case Qt::Key_Home:
        to = 0;
        break;
    case Qt::Key_End:
        to = last;
        break;
    case Qt::Key_Space:
        to = std::max(from, 0);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        m_selectButton->click();
        return true;
    default:
        return false;
    }
    if (last < 0)
        return true;
    if (from == -1)
        to = key.key() == Qt::Key_End ? last : 0; // the first key only picks
    if (to >= 0 && to <= last)
        pick(to);
    return true;
}

void SelectRecordCard::pick(int index)
{
    m_selectedIndex = index;
    // Picked: white; picked while the keyboard is in the grid: the accent colour, as every focus outline.
    const QColor picked = m_body && m_body->hasFocus() ? colors::accent : QColor(Qt::white);
    for (qsizetype i = 0; i < m_tiles.size(); ++i)
        m_tiles.at(i)->setBorderColor(i == index ? picked : QColor(Qt::transparent));
}
