#include "side_menu_widget.h"

#include "ui/colors.h"
#include "ui/icons.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr int kEntryMargin = 5; // above and below each entry
constexpr int kEntryRadius = 10;
constexpr int kIconSize = 24;
constexpr int kIconSpace = 12; // either side of the icon
constexpr int kTitleSize = 16;

} // namespace

SideMenuEntry::SideMenuEntry(const QString &title, bool highlighted, QWidget *parent)
    : QAbstractButton(parent)
    , m_highlighted(highlighted)
{
    setText(title); // what screen readers say; the title label draws it
    setCheckable(true);
    setChecked(highlighted);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred); // sized by its row, as a plain box would be
    // A button's roles would turn its labels to ButtonText: the entry's labels keep the colours they are given.
    setBackgroundRole(QPalette::Window);
    setForegroundRole(QPalette::WindowText);
}

void SideMenuEntry::paintEvent(QPaintEvent *)
{
    if (!m_highlighted)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors::accent);
    painter.drawRoundedRect(QRectF(rect()), kEntryRadius, kEntryRadius);
}

void SideMenuEntry::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Up:
        emit stepRequested(-1);
        return;
    case Qt::Key_Down:
        emit stepRequested(1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!event->isAutoRepeat())
            click(); // may make the screen replace this menu: nothing here touches the entry afterwards
        return;
    default:
        QAbstractButton::keyPressEvent(event);
    }
}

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
    scroll->setFocusPolicy(Qt::NoFocus); // the entries are the stops; the menu follows the focused one
    m_scroll = scroll;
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

void SideMenuWidget::step(int from, int by)
{
    if (QWidget *next = m_entries.value(from + by)) {
        next->setFocus(by < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        m_scroll->ensureWidgetVisible(next, 0, kEntryMargin);
    }
}

QWidget *SideMenuWidget::buildMenuEntry(const QList<MenuModel> &menu, int index)
{
    const bool highlighted = index == m_selectedIndex;
    const QColor foreground = highlighted ? QColor(Qt::black) : colors::hintGrey;

    auto *entry = new SideMenuEntry(menu.at(index).title, highlighted);
    entry->setObjectName(QStringLiteral("menuEntry%1").arg(index));
    entry->setCursor(Qt::PointingHandCursor);
    // One stop for Tab: the highlighted entry (the first when none is); Up and Down reach the others.
    const bool tabStop = highlighted || (index == 0 && (m_selectedIndex < 0 || m_selectedIndex >= menu.size()));
    entry->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
    if (tabStop)
        setFocusProxy(entry); // focusing the menu focuses its tab stop
    // The callback is copied, so a tap stays valid while the screen replaces this menu.
    connect(entry, &QAbstractButton::clicked, entry, [onTap = m_onTap, index] {
        if (onTap)
            onTap(index);
    });
    connect(entry, &SideMenuEntry::stepRequested, this, [this, index](int by) { step(index, by); });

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
