#include "accessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QWidget>

namespace {

// A side-menu entry: one button, named by its title, with no children of its own (the icon and the title it
// draws are not separate things to hear).
class MenuEntryAccessible final : public QAccessibleWidget {
public:
    explicit MenuEntryAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Button) {}

    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return button()->text();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = button()->isChecked(); // the entry of the page on screen
        return s;
    }

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString &name) override
    {
        if (name == pressAction())
            button()->click();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }
};

// A label that shows only an icon glyph is decoration: its text would be read out as noise, so screen readers
// are told to pass it by.
class GlyphAccessible final : public QAccessibleWidget {
public:
    explicit GlyphAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}
    QString text(QAccessible::Text) const override { return QString(); }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
};

bool isGlyph(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c.category() != QChar::Other_PrivateUse)
            return false;
    return true;
}

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (className == QLatin1String("QLabel") && isGlyph(static_cast<QLabel *>(widget)->text()))
        return new GlyphAccessible(widget);
    if (className == QLatin1String("SideMenuEntry"))
        return new MenuEntryAccessible(widget);
    if (className == QLatin1String("AvatarCircle"))
        return new QAccessibleWidget(widget, QAccessible::Graphic);
    if (className == QLatin1String("Spinner") || className == QLatin1String("DotWave"))
        return new QAccessibleWidget(widget, QAccessible::Animation);
    return nullptr;
}

} // namespace

namespace accessibility {

void install()
{
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed)
}

} // namespace accessibility
