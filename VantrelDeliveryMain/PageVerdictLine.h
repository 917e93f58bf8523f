#pragma once

#include <QLabel>

class QBoxLayout;

namespace vantrel {

// One line under a page's boxes, shown while the page holds a mismatch: a link that opens the link log,
// and the verdict in red, cut to the page's width (the whole line in the tooltip). It sits in the
// page's empty area, above the bottom spacer, so nothing of the page moves; hidden it takes no room.
class PageVerdictLine final : public QLabel {
    Q_OBJECT

public:
    explicit PageVerdictLine(QWidget* parent = nullptr);

    // Moves the line into `pageLayout`, just above its last item (the page's bottom spacer), hidden.
    void moveTo(QBoxLayout& pageLayout);
    // Shows `verdict`; an empty text hides the line.
    void showVerdict(const QString& verdict);
    QString verdict() const { return m_verdict; }

signals:
    void linkLogRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();

    QString m_verdict;
};

} // namespace vantrel
