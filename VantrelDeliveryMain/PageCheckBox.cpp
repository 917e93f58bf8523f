#include "VantrelDeliveryMain/PageCheckBox.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QStyle>

namespace vantrel {

namespace {

// Qt's own check-box interface offers Toggle and Press, which would tick a program's box; this one
// offers them only on the operator's boxes. It decides at each call rather than when it is made, so an
// interface made before the box learned whose it is (a screen reader asking while the form is built)
// still follows the box.
class PageCheckBoxAccessible final : public QAccessibleWidget {
public:
    explicit PageCheckBoxAccessible(PageCheckBox* box)
        : QAccessibleWidget(box, QAccessible::CheckBox) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && box()->accessibleName().isEmpty())
            return box()->text();
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = box()->isChecked();
        state.readOnly = !box()->tickedByOperator();
        return state;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (operable())
            names << toggleAction() << pressAction();
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (action != toggleAction() && action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        if (operable())
            box()->click();
    }

private:
    PageCheckBox* box() const { return static_cast<PageCheckBox*>(widget()); }
    bool operable() const { return box()->tickedByOperator() && box()->isEnabled(); }
};

QAccessibleInterface* MakePageCheckBoxAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String(PageCheckBox::staticMetaObject.className()))
        return nullptr;
    auto* box = qobject_cast<PageCheckBox*>(object);
    return box ? new PageCheckBoxAccessible(box) : nullptr;
}

} // namespace

PageCheckBox::PageCheckBox(QWidget* parent)
    : QCheckBox(parent) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(MakePageCheckBoxAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setFocusPolicy(Qt::NoFocus);
}

void PageCheckBox::setTickedByOperator(bool byOperator) {
    m_tickedByOperator = byOperator;
    setFocusPolicy(byOperator ? Qt::FocusPolicy(style()->styleHint(QStyle::SH_Button_FocusPolicy))
                              : Qt::NoFocus);
}

bool PageCheckBox::event(QEvent* event) {
    if (!m_tickedByOperator) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return true;
        default:
            break;
        }
    }
    return QCheckBox::event(event);
}

} // namespace vantrel
