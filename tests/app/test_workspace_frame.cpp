/*
 * Checks the building blocks of a workspace screen as real widgets: the side menu, the card, the
 * three-column frame and the app bar's back arrow. Icons are compared by glyph number, so the
 * shaped icon name and the code point an entry shows must lead to the same drawing in the icon
 * font. The test class has no fields: each test builds its own widgets, usually shows them and
 * waits for the window before it reads geometry or grabbed pixels. Tests that replace a widget
 * deliver the deferred deletion themselves before they check that the old one is gone.
 */
#include "cards/custom_card.h"
#include "models/menu_model.h"
#include "my_app.h"
#include "ui/app_bar.h"
#include "ui/colors.h"
#include "ui/icons.h"
#include "ui/workspace_frame.h"
#include "widgets/side_menu_widget.h"

#include <QAccessible>
#include <QApplication>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QRawFont>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <optional>

// Lets an optional width be a test-data column; cardSize() needs a row with no width as well as
// rows with one.
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// Each entry as the icon font names its icon (a ligature of the font) and as its title reads.
using Entries = QList<std::pair<QString, QString>>;

// The position in the list is the entry's index in the menu, so the order counts as much as the
// texts.
const Entries kMemberEntries{{QStringLiteral("person"), QStringLiteral("腦部分析")},
                             {QStringLiteral("history"), QStringLiteral("影像紀錄")},
                             {QStringLiteral("run_circle"), QStringLiteral("健康指南")},
                             {QStringLiteral("logout"), QStringLiteral("登出")}};
// Four entries like the member's list, which is why the tests can use indexes 0 to 3 for either
// role.
const Entries kManagerEntries{{QStringLiteral("manage_accounts"), QStringLiteral("成員管理")},
                              {QStringLiteral("upload_file"), QStringLiteral("上傳影像")},
                              {QStringLiteral("person_add_alt_1"), QStringLiteral("新增成員")},
                              {QStringLiteral("logout"), QStringLiteral("登出")}};

// Gives direct access to the font's glyph table, without shaping. ligatureGlyph() uses the same
// icons::font(24), so glyph numbers from the two can be compared.
QRawFont iconFont()
{
    return QRawFont::fromFont(icons::font(24));
}

// The glyph the icon font draws for an icon's name: the font's ligature turns the whole name into one glyph.
// 0 (the font's missing glyph) when the name does not shape to exactly one glyph of the icon font.
quint32 ligatureGlyph(const QString &name)
{
    // glyphRuns() has nothing to return until a line has been laid out, hence the begin, create
    // and end calls before it is read.
    QTextLayout layout(name, icons::font(24));
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QList<quint32> glyphs;
    for (const QGlyphRun &run : layout.glyphRuns()) {
        // A run in another family means that Qt fell back to a different font for some characters.
        // Its glyph numbers index that other font and would be meaningless here.
        if (run.rawFont().familyName() != iconFont().familyName())
            return 0;
        glyphs += run.glyphIndexes();
    }
    // If the ligature does not form, "person" shapes to six glyphs, one per letter, and the result
    // is 0.
    return glyphs.size() == 1 ? glyphs.first() : 0;
}

// The glyph of the icon font for a text of one code point, as an entry shows it.
quint32 codePointGlyph(const QString &text)
{
    // A code point the font lacks also gives glyph 0. Callers therefore check that the expected
    // glyph is not 0 before they compare, or two failures would count as a match.
    const QList<quint32> glyphs = iconFont().glyphIndexesForString(text);
    return glyphs.size() == 1 ? glyphs.first() : 0;
}

// A missing label yields a marker text, so the comparison fails and prints the label's name.
// Passed on to codePointGlyph(), the marker has more than one code point and gives 0, which never
// equals a checked glyph.
QString labelText(const QWidget *entry, const char *name)
{
    const auto *label = entry->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

// The label must exist, as its palette is read directly. WindowText is the palette role a QLabel
// draws its text with.
QColor labelColour(const QWidget *entry, const char *name)
{
    return entry->findChild<QLabel *>(QString::fromLatin1(name))->palette().color(QPalette::WindowText);
}

// The menu's own pixel near the right end of an entry: the entry's background, clear of icon and title.
QColor entryBackground(SideMenuWidget *menu, int index)
{
    // The menu must be laid out already, since the sample point comes from the entry's size. It is
    // mapped to the menu's coordinates because the grabbed image covers the whole menu.
    const QWidget *entry = menu->entry(index);
    const QPoint point = entry->mapTo(menu, QPoint(entry->width() - 4, entry->height() / 2));
    return menu->grab().toImage().pixelColor(point);
}

// A menu whose tap does what a workspace screen does: switch the page and build the menu anew, from inside
// the tapped entry's own mouse event.
SideMenuWidget *rebuildingMenu(WorkspaceFrame *frame, int selectedIndex)
{
    // The menu is created without a parent; the frame takes it over in setMenu(). The callback
    // calls this function again, so each new menu rebuilds itself on a tap in the same way.
    return new SideMenuWidget(
        QStringLiteral("manager"),
        [frame](int index) {
            // This replaces the menu whose callback is still running. The next line still reads
            // the captured frame, so the old menu has to outlive the call and may only be deleted
            // later.
            frame->setMenu(rebuildingMenu(frame, index));
            frame->setPage(new QLabel(QStringLiteral("page %1").arg(index))); // still inside the old menu's tap
        },
        selectedIndex);
}

} // namespace

class TestWorkspaceFrame final : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test, so the application is set up before any widget is built.
    void initTestCase() { MyApp::configure(*qApp); }

    // Only the exact text "manager" gives the manager's menu. An empty role, another
    // capitalisation or a trailing space falls back to the member's entries: the role is neither
    // trimmed nor case-folded.
    void menuForRole_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<Entries>("entries");
        QTest::newRow("manager") << QStringLiteral("manager") << kManagerEntries;
        QTest::newRow("member") << QStringLiteral("member") << kMemberEntries;
        QTest::newRow("empty role") << QString() << kMemberEntries;
        QTest::newRow("capitalised Manager") << QStringLiteral("Manager") << kMemberEntries;
        QTest::newRow("manager with a space") << QStringLiteral("manager ") << kMemberEntries;
    }
    // Holds both the menu's data and the widget built for the same role against the expected list,
    // so neither can drift from the other.
    void menuForRole()
    {
        QFETCH(QString, role);
        QFETCH(Entries, entries);

        const QList<MenuModel> &data = SideMenuData::forRole(role);
        SideMenuWidget menu(role, {}, 0);
        QCOMPARE(data.size(), entries.size());
        // An index one past the end, 4 here, must give a null entry and not fail.
        QVERIFY(!menu.entry(static_cast<int>(entries.size())));
        for (int index = 0; index < entries.size(); ++index) {
            const auto &[iconName, title] = entries.at(index);
            const quint32 expected = ligatureGlyph(iconName);
            // Without this check an icon name the font does not know would give 0 and could match
            // another 0 below.
            QVERIFY2(expected != 0, qPrintable(iconName));
            QCOMPARE(codePointGlyph(QString(QChar(data.at(index).icon))), expected);
            QCOMPARE(data.at(index).title, title);

            QVERIFY(menu.entry(index));
            QCOMPARE(codePointGlyph(labelText(menu.entry(index), "menuIcon")), expected);
            QCOMPARE(labelText(menu.entry(index), "menuTitle"), title);
        }
    }

    void highlight_data()
    {
        QTest::addColumn<int>("selectedIndex");
        // 0 to 3 highlight one entry each. -1, 4 and 7 lie outside the menu and must highlight
        // none.
        for (int index : {0, 1, 2, 3, -1, 4, 7})
            QTest::addRow("selected %d", index) << index;
    }
    void highlight()
    {
        QFETCH(int, selectedIndex);
        SideMenuWidget menu(QStringLiteral("member"), {}, selectedIndex);
        menu.resize(240, 500);
        menu.show();
        // Entries have their final geometry and colours only once the window is up; sampling
        // pixels earlier would read an unfinished layout.
        QVERIFY(QTest::qWaitForWindowExposed(&menu));

        for (int index = 0; index < 4; ++index) {
            // For a selected index of 7 this is false in all four rounds, so each entry must show
            // the plain fill and grey text.
            const bool highlighted = index == selectedIndex;
            const QWidget *entry = menu.entry(index);
            QCOMPARE(entryBackground(&menu, index), highlighted ? colors::accent : colors::menuFill);
            const QColor text = highlighted ? QColor(Qt::black) : colors::hintGrey;
            QCOMPARE(labelColour(entry, "menuIcon"), text);
            QCOMPARE(labelColour(entry, "menuTitle"), text);
        }
    }

    void tap_data()
    {
        // "where" names the label to press, and an empty text means a point near the entry's right
        // end. "released" tells whether the button comes up over the entry or below it.
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("released");
        QTest::newRow("entry 0 on its icon") << 0 << QStringLiteral("menuIcon") << true;
        QTest::newRow("entry 1, the highlighted one") << 1 << QStringLiteral("menuTitle") << true;
        QTest::newRow("entry 2 on its title") << 2 << QStringLiteral("menuTitle") << true;
        QTest::newRow("entry 3 at its right end") << 3 << QString() << true;
        QTest::newRow("released outside the entry") << 2 << QStringLiteral("menuTitle") << false;
    }
    // Press and release are sent separately so that the release can land somewhere else. Both go
    // to the entry itself, even when the point lies over one of its labels.
    void tap()
    {
        QFETCH(int, index);
        QFETCH(QString, where);
        QFETCH(bool, released);
        constexpr int kSelected = 1;

        QList<int> taps;
        SideMenuWidget menu(
            QStringLiteral("manager"), [&taps](int tapped) { taps.append(tapped); }, kSelected);
        menu.resize(240, 500);
        menu.show();
        QVERIFY(QTest::qWaitForWindowExposed(&menu));

        QWidget *entry = menu.entry(index);
        const QWidget *target = where.isEmpty() ? nullptr : entry->findChild<QWidget *>(where);
        // geometry() is in the coordinates of the label's parent, so this point counts on the
        // label being a direct child of the entry.
        const QPoint point = target ? target->geometry().center() : QPoint(entry->width() - 3, entry->height() / 2);
        QTest::mousePress(entry, Qt::LeftButton, {}, point);
        // The point 8 pixels below the entry's height is outside it, which must cancel the tap.
        QTest::mouseRelease(entry, Qt::LeftButton, {}, released ? point : QPoint(point.x(), entry->height() + 8));

        // The highlighted entry reports its tap like the others: index 1 gives {1}. The menu does
        // not filter it; that is left to the screen.
        QCOMPARE(taps, released ? QList<int>{index} : QList<int>{});
        // The menu keeps its highlight until the screen builds it again.
        QCOMPARE(entryBackground(&menu, kSelected), colors::accent);
        // Skipped for entry 1, which is the highlighted one and was just checked to have the
        // accent colour.
        if (index != kSelected)
            QCOMPARE(entryBackground(&menu, index), colors::menuFill);
    }

    // The keyboard: Up and Down move between the entries, Enter and Space press the focused one; Tab reaches the
    // menu at its highlighted entry only.
    void keys_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<int>("focusedAfter");
        QTest::addColumn<QList<int>>("taps");
        // Focus goes from 0 to 1 to 2, and Return then taps entry 2. The moves themselves report
        // no tap.
        QTest::newRow("down twice, enter")
            << 0 << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Return} << 2 << QList<int>{2};
        QTest::newRow("up from the last, space") << 3 << QList<int>{Qt::Key_Up, Qt::Key_Space} << 2 << QList<int>{2};
        QTest::newRow("no wrap at either end")
            << 0 << QList<int>{Qt::Key_Up, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down} << 3 << QList<int>{};
        // Key_Enter is the key on the number pad and Key_Return the main one; the rows cover both.
        QTest::newRow("the highlighted entry, enter") << 1 << QList<int>{Qt::Key_Enter} << 1 << QList<int>{1};
    }
    void keys()
    {
        QFETCH(int, selected);
        QFETCH(QList<int>, keys);
        QFETCH(int, focusedAfter);
        QFETCH(QList<int>, taps);
        // Declared before the window, so it is destroyed after the menu whose callback holds a
        // reference to it.
        QList<int> tapped;
        QWidget window;
        // Gives the focus a place to start from. It is created before the menu, so it comes first
        // in the tab order and one Tab leads into the menu.
        auto *before = new QToolButton(&window);
        auto *menu = new SideMenuWidget(
            QStringLiteral("manager"), [&tapped](int index) { tapped.append(index); }, selected, &window);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(before);
        layout->addWidget(menu);
        window.resize(240, 500);
        window.show();
        // Exposed is not enough here: QApplication::focusWidget() is null while no window of the
        // application is active.
        QVERIFY(QTest::qWaitForWindowActive(&window));

        before->setFocus();
        QTest::keyClick(before, Qt::Key_Tab);
        // Tab lands on the highlighted entry, not on the first: with 3 selected the focus goes
        // straight to entry 3.
        QCOMPARE(QApplication::focusWidget(), menu->entry(selected));
        // The focused widget is looked up again for each key, because Up and Down move the focus
        // to another entry.
        for (int key : keys)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QCOMPARE(QApplication::focusWidget(), menu->entry(focusedAfter));
        QCOMPARE(tapped, taps);
        QCOMPARE(menu->selectedIndex(), selected); // the highlight waits for the screen
    }

    // To a screen reader an entry is one button, named by its title; its icon glyph is not read out.
    void entriesAreNamedButtons()
    {
        // Turns accessibility on even when no assistive tool is running on the test machine.
        QAccessible::setActive(true);
        SideMenuWidget menu(QStringLiteral("member"), {}, 1);
        for (int index = 0; index < kMemberEntries.size(); ++index) {
            QAccessibleInterface *entry = QAccessible::queryAccessibleInterface(menu.entry(index));
            QCOMPARE(entry->role(), QAccessible::Button);
            QCOMPARE(entry->text(QAccessible::Name), kMemberEntries.at(index).second);
            // No children means that the icon and title labels are not offered as items of their
            // own.
            QCOMPARE(entry->childCount(), 0);
            // The highlight is told to a screen reader as the checked state, here on entry 1
            // alone.
            QCOMPARE(entry->state().checked, index == 1);
            QVERIFY(entry->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        }
    }

    void menuScrollsWhenLow()
    {
        SideMenuWidget menu(QStringLiteral("member"), {}, 0);
        // 120 pixels is less than the four entries need, so the list has to scroll.
        menu.resize(240, 120);
        menu.show();
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        QCOMPARE(menu.height(), 120); // the menu does not hold the window up
        auto *scroll = menu.findChild<QAbstractScrollArea *>();
        // A maximum above 0 means that the content is taller than the viewport. The horizontal
        // maximum of 0 below means that it still fits sideways.
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);
    }

    void cardSize_data()
    {
        QTest::addColumn<std::optional<int>>("width");
        QTest::addColumn<int>("padding");
        QTest::addColumn<bool>("inRow"); // beside a stretch in a row, else alone in a column
        QTest::addColumn<int>("placeWidth");
        QTest::addColumn<QSize>("expected");
        // The content is 200 x 50; the border adds 2 on every side.
        const std::optional<int> none;
        // Row values must have exactly the column's type, so both cases are typed variables; a
        // bare 500 or std::nullopt would not match the column.
        const std::optional<int> width500(500);
        // Padding 12 and border 2 make 14 a side: 200 + 28 = 228 wide and 50 + 28 = 78 high.
        QTest::newRow("no width in a column") << none << 12 << false << 1000 << QSize(228, 78);
        QTest::newRow("no width in a row") << none << 12 << true << 1000 << QSize(228, 78);
        // 20 + 2 = 22 a side, so 200 + 44 = 244 and 50 + 44 = 94.
        QTest::newRow("no width, padding 20") << none << 20 << false << 1000 << QSize(244, 94);
        // The set width is the card's outer width, with border and padding included. The height
        // still follows from the content.
        QTest::newRow("width 500 in a column") << width500 << 12 << false << 1000 << QSize(500, 78);
        QTest::newRow("width 500 in a row") << width500 << 12 << true << 1000 << QSize(500, 78);
        // A set width gives way when there is less room: in a place 300 wide the card becomes 300
        // and does not stick out.
        QTest::newRow("width 500 in a narrow column") << width500 << 12 << false << 300 << QSize(300, 78);
        QTest::newRow("width 500 in a narrow row") << width500 << 12 << true << 300 << QSize(300, 78);
    }
    void cardSize()
    {
        QFETCH(std::optional<int>, width);
        QFETCH(int, padding);
        QFETCH(bool, inRow);
        QFETCH(int, placeWidth);
        QFETCH(QSize, expected);

        QWidget place;
        // The two layouts are different pointer types, so one branch needs the cast to give the
        // conditional a common type.
        QBoxLayout *layout = inRow ? static_cast<QBoxLayout *>(new QHBoxLayout(&place)) : new QVBoxLayout(&place);
        // With margins the card would have less room than placeWidth, and the rows with 300 would
        // not come out at 300.
        layout->setContentsMargins(0, 0, 0, 0);
        auto *content = new QWidget;
        // The content's height is pinned to 50, while its width may grow beyond 200 to fill a
        // wider card.
        content->setMinimumSize(200, 50);
        content->setMaximumHeight(50);
        CustomCardStyle style;
        style.innerPadding = QMargins(padding, padding, padding, padding);
        style.width = width;
        auto *card = new CustomCard(content, style);
        layout->addWidget(card);
        // Takes up the space left in the layout's direction. Across a column nothing does, so
        // there the card itself must stay at 228 in a place 1000 wide.
        layout->addStretch();
        place.resize(placeWidth, 400);
        place.show();
        QVERIFY(QTest::qWaitForWindowExposed(&place));

        QCOMPARE(card->size(), expected);
        // For width 500 and padding 12 the content starts at (14, 14) and is 500 - 28 = 472 wide.
        QCOMPARE(content->geometry(), QRect(padding + 2, padding + 2, expected.width() - 2 * (padding + 2), 50));
    }

    void cardBorderKeepsSize()
    {
        QWidget place;
        auto *layout = new QVBoxLayout(&place);
        auto *content = new QLabel(QStringLiteral("2023年5月1日"));
        CustomCardStyle style;
        style.backgroundColor = QColor(0x15, 0x16, 0x1E);
        auto *card = new CustomCard(content, style);
        layout->addWidget(card);
        layout->addStretch();
        place.resize(600, 300);
        place.show();
        QVERIFY(QTest::qWaitForWindowExposed(&place));

        const QRect before = card->geometry();
        // Halfway down the card only the left and right edges are met, clear of the corners.
        const int middle = card->height() / 2;
        QImage image = card->grab().toImage();
        QCOMPARE(image.pixelColor(1, middle), style.backgroundColor); // the fill runs under the clear border

        card->setBorderColor(Qt::white);
        // Lets a relayout caused by the new colour happen now; otherwise a change of size could
        // come after the comparison below.
        QCoreApplication::processEvents();
        QCOMPARE(card->geometry(), before);
        // 14 is the border's 2 plus the default padding of 12.
        QCOMPARE(content->geometry().topLeft(), QPoint(14, 14));
        image = card->grab().toImage();
        // Columns 0 and 1 are border and column 2 is the first of the fill, so the border is
        // exactly 2 pixels wide here.
        QCOMPARE(image.pixelColor(0, middle), QColor(Qt::white));
        QCOMPARE(image.pixelColor(1, middle), QColor(Qt::white));
        QCOMPARE(image.pixelColor(2, middle), style.backgroundColor);
        QCOMPARE(image.pixelColor(card->width() - 2, middle), QColor(Qt::white));
    }

    void frameColumns()
    {
        WorkspaceFrame frame;
        frame.setMenu(new SideMenuWidget(QStringLiteral("manager"), {}, 0));
        // A page that would like to be far wider than its share does not push the other columns aside.
        frame.setPage(new QLabel(QString(300, QLatin1Char('x'))));
        frame.setPanel(new QWidget);
        frame.resize(1400, 800);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));

        // bottom() is the last row inside the bar, so one more is the first row of the columns.
        const int barBottom = frame.findChild<QWidget *>(QStringLiteral("appBar"))->geometry().bottom() + 1;
        int left = 0;
        // At 1400 pixels the shares are 2 : 9 : 3, which gives 200, 900 and 300.
        const std::pair<QWidget *, int> columns[] = {{frame.menu(), 200}, {frame.page(), 900}, {frame.panel(), 300}};
        for (const auto &[widget, width] : columns) {
            const QRect place(widget->mapTo(&frame, QPoint(0, 0)), widget->size());
            // Two pixels of tolerance leave room for the rounding of the shares.
            QVERIFY2(qAbs(place.width() - width) <= 2, qPrintable(QString::number(place.width())));
            QVERIFY(qAbs(place.left() - left) <= 2);
            QCOMPARE(place.top(), barBottom);
            QCOMPARE(place.bottom(), frame.height() - 1);
            // right() is inclusive, hence the one more. The next column is measured from the real
            // edge of this one, so rounding does not add up.
            left = place.right() + 1;
        }
    }

    void replaceDeletesOld_data()
    {
        QTest::addColumn<int>("slot");
        QTest::newRow("menu") << 0;
        QTest::newRow("page") << 1;
        QTest::newRow("panel") << 2;
    }
    void replaceDeletesOld()
    {
        QFETCH(int, slot);
        WorkspaceFrame frame;
        // The three setters have the same signature, so the conditional can yield one callable and
        // the test body serves each slot.
        const auto set = [&frame, slot](QWidget *widget) {
            (slot == 0   ? std::mem_fn(&WorkspaceFrame::setMenu)
             : slot == 1 ? std::mem_fn(&WorkspaceFrame::setPage)
                         : std::mem_fn(&WorkspaceFrame::setPanel))(&frame, widget);
        };
        const auto current = [&frame, slot] {
            return slot == 0 ? frame.menu() : slot == 1 ? frame.page() : frame.panel();
        };
        frame.resize(1400, 800);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));

        // The QPointer turns null when the widget is destroyed, which lets the test watch the
        // deletion without touching a dead object.
        QPointer<QWidget> first = new QLabel(QStringLiteral("first"));
        set(first);
        auto *second = new QLabel(QStringLiteral("second"));
        set(second);
        QCOMPARE(current(), second);
        // The old widget must leave the frame at once, even though it is deleted later.
        QVERIFY(!frame.findChildren<QWidget *>().contains(first.data()));
        // Delivers the pending deletion directly; processEvents() does not handle deferred deletes
        // when no event loop is running around it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first.isNull());

        QCoreApplication::processEvents();
        QVERIFY(second->isVisible());
        // The bar takes 56 pixels, so at a height of 800 the new widget gets the remaining 744.
        QCOMPARE(second->height(), frame.height() - 56);
    }

    void tapThatRebuildsTheMenu()
    {
        WorkspaceFrame frame;
        frame.setMenu(rebuildingMenu(&frame, 0));
        frame.resize(1400, 800);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));

        // The second 2 taps the entry that the first tap has just highlighted; the menu must be
        // replaced then too.
        for (int index : {2, 2, 3}) {
            QPointer<QWidget> old = frame.menu();
            QTest::mouseClick(static_cast<SideMenuWidget *>(old.data())->entry(index), Qt::LeftButton);
            auto *menu = static_cast<SideMenuWidget *>(frame.menu());
            // The old menu is still alive at this point, so the new one cannot have been given its
            // address and the comparison is meaningful.
            QVERIFY(menu != old);
            QCOMPARE(menu->selectedIndex(), index);
            QCOMPARE(static_cast<QLabel *>(frame.page())->text(), QStringLiteral("page %1").arg(index));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(old.isNull());
            QCoreApplication::processEvents();
            QVERIFY(menu->isVisible());
        }
    }

    void backArrowGlyph()
    {
        QWidget screen;
        QWidget *bar = makeAppBar(&screen);
        const auto *back = bar->findChild<QToolButton *>(QStringLiteral("backButton"));
        QVERIFY(back);
        const quint32 expected = ligatureGlyph(QStringLiteral("arrow_back"));
        QVERIFY(expected != 0);
        QCOMPARE(codePointGlyph(back->text()), expected);
        // The code point stands for this glyph in the icon font only, so the button must use that
        // family.
        QCOMPARE(back->font().family(), icons::font(24).family());
        // Heard and shown by what it does, not by its glyph.
        QCOMPARE(QAccessible::queryAccessibleInterface(const_cast<QToolButton *>(back))->text(QAccessible::Name),
                 QStringLiteral("返回"));
        QCOMPARE(back->toolTip(), QStringLiteral("返回"));
    }
};

// Provides the main function and the QApplication. The class is declared in a .cpp file, so its
// moc output has to be included after it.
QTEST_MAIN(TestWorkspaceFrame)
#include "test_workspace_frame.moc"
