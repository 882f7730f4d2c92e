#include "side_menu_widget.h"

#include "ui/colors.h"
#include "ui/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr int kEntryMargin = 5; // above and below each entry
constexpr int kEntryRadius = 10;
constexpr int kIconSize = 24;
constexpr int kIconSpace = 12; // either side of the icon
constexpr int kTitleSize = 16;

// One entry: a rounded row that paints the accent behind itself when highlighted and reports a click (a left
// release inside the entry) through onTap.
class MenuEntry final : public QWidget {
public:
    MenuEntry(bool highlighted, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent)
        , m_highlighted(highlighted)
        , m_onTap(std::move(onTap))
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!m_highlighted)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors::accent);
        painter.drawRoundedRect(QRectF(rect()), kEntryRadius, kEntryRadius);
    }
    void mousePressEvent(QMouseEvent *event) override { event->setAccepted(event->button() == Qt::LeftButton); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
            return;
        // The tap may make the screen replace this menu: nothing here touches the entry afterwards.
        m_onTap();
    }

private:
    bool m_highlighted;
    std::function<void()> m_onTap;
};

} // namespace

SideMenuWidget::SideMenuWidget(QString role, std::function<void(int)> onTap, int selectedIndex, QWidget *parent)
    : QWidget(parent)
    , m_onTap(std::move(onTap))
    , m_selectedIndex(selectedIndex)
{
    setObjectName(QStringLiteral("sideMenu"));
    setAutoFillBackground(true);
    QPalette fill = palette();
    fill.setColor(QPalette::Window, colors::menuFill);
    setPalette(fill);

    const QList<MenuModel> &menu = SideMenuData::forRole(role);

    auto *list = new QWidget;
    auto *listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(12, 20 - kEntryMargin, 12, 20 - kEntryMargin);
    listLayout->setSpacing(0);
    for (int index = 0; index < menu.size(); ++index) {
        QWidget *entry = buildMenuEntry(menu, index);
        m_entries.append(entry);
        listLayout->addSpacing(kEntryMargin);
        listLayout->addWidget(entry);
        listLayout->addSpacing(kEntryMargin);
    }
    listLayout->addStretch();

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("sideMenuScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(list);
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
}

QWidget *SideMenuWidget::entry(int index) const
{
    return m_entries.value(index);
}

QWidget *SideMenuWidget::buildMenuEntry(const QList<MenuModel> &menu, int index)
{
    const bool highlighted = index == m_selectedIndex;
    const QColor foreground = highlighted ? QColor(Qt::black) : colors::hintGrey;

    // The callback is copied into the entry, so a tap stays valid while the screen replaces this menu.
    auto *entry = new MenuEntry(
        highlighted,
        [onTap = m_onTap, index] {
            if (onTap)
                onTap(index);
        },
        nullptr);
    entry->setObjectName(QStringLiteral("menuEntry%1").arg(index));
    entry->setCursor(Qt::PointingHandCursor);

    auto paintIn = [&foreground](QLabel *label) {
        QPalette colour = label->palette();
        colour.setColor(QPalette::WindowText, foreground);
        label->setPalette(colour);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    };

    auto *icon = new QLabel(icons::glyph(menu.at(index).icon), entry);
    icon->setObjectName(QStringLiteral("menuIcon"));
    icon->setFont(icons::font(kIconSize));
    icon->setFixedSize(kIconSize, kIconSize);
    icon->setAlignment(Qt::AlignCenter);
    paintIn(icon);

    auto *title = new QLabel(menu.at(index).title, entry);
    title->setObjectName(QStringLiteral("menuTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(kTitleSize);
    titleFont.setBold(true);
    title->setFont(titleFont);
    paintIn(title);

    auto *row = new QHBoxLayout(entry);
    row->setContentsMargins(kIconSpace, 14, kIconSpace, 14);
    row->setSpacing(kIconSpace);
    row->addWidget(icon);
    row->addWidget(title, 1);
    return entry;
}
