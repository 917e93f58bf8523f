#pragma once

#include <QCheckBox>

namespace vantrel {

// A check box of a wizard page. Unless the operator ticks it, only the program may change it: the
// operator's mouse and keys and the actions of assistive technology are refused, while its caption and
// state stay readable to a screen reader. A box the program ticks must never be tickable by hand, or a
// page's Next rule could pass with no client connected.
class PageCheckBox : public QCheckBox {
    Q_OBJECT

public:
    explicit PageCheckBox(QWidget* parent = nullptr);

    bool tickedByOperator() const noexcept { return m_tickedByOperator; }
    void setTickedByOperator(bool byOperator);

protected:
    bool event(QEvent* event) override;

private:
    bool m_tickedByOperator = false;
};

} // namespace vantrel
