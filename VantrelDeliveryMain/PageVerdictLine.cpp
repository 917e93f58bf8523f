/*
 * Shows a fixed link to the link log followed by the red verdict, with the verdict cut to whatever
 * width is left. The text is rebuilt on each new verdict and each resize, and activating the link
 * emits linkLogRequested. moveTo takes the line out of its parent's layout and inserts it into a
 * page's layout.
 */
#include "VantrelDeliveryMain/PageVerdictLine.h"

#include <QBoxLayout>
#include <QFontMetrics>

namespace vantrel {

namespace {

const QString LinkText = QStringLiteral("연결 로그 보기 (Ctrl+L)");
// Pixels kept free between the link and the verdict, allowing for the non-breaking spaces between
// them.
constexpr int Gap = 12;

} // namespace

PageVerdictLine::PageVerdictLine(QWidget* parent)
    : QLabel(parent) {
    setObjectName(QStringLiteral("lbPageVerdict"));
    setTextFormat(Qt::RichText);
    setWordWrap(false);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Ignored: a long verdict must never widen the page, and so the window, whose size is fixed.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The line holds only one link, so its href is never checked.
    connect(this, &QLabel::linkActivated, this, &PageVerdictLine::linkLogRequested);
    hide();
}

void PageVerdictLine::moveTo(QBoxLayout& pageLayout) {
    hide();
    if (QLayout* current = parentWidget() ? parentWidget()->layout() : nullptr)
        current->removeWidget(this);
    // Inserting at count - 1 puts the line before the last item. An empty layout gives position 0.
    pageLayout.insertWidget(std::max(0, pageLayout.count() - 1), this);
}

void PageVerdictLine::showVerdict(const QString& verdict) {
    m_verdict = verdict;
    setToolTip(verdict);
    setVisible(!verdict.isEmpty());
    render();
}

void PageVerdictLine::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    render();
}

void PageVerdictLine::render() {
    const QFontMetrics metrics(font());
    // On a narrow label, room can drop below zero. It is clamped to 0, so the verdict shrinks to
    // nothing while the link stays whole.
    const int room = width() - metrics.horizontalAdvance(LinkText) - Gap;
    const QString shown = metrics.elidedText(m_verdict, Qt::ElideRight, std::max(0, room));
    // The link first: it keeps its place, however long the verdict.
    setText(
        QStringLiteral("<a href=\"linklog\">%1</a>&nbsp;&nbsp;&nbsp;<span style=\"color:#c0392b\">%2</span>")
            .arg(LinkText, shown.toHtmlEscaped()));
}

} // namespace vantrel
