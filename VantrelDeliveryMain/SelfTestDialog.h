#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <QDialog>

#include "VantrelDeliveryMain/SelfTest.h"

namespace Ui {
class SelfTestDialog;
}

namespace vantrel {

// The machine's checks, one line each, in a window of their own. They run off the window's thread,
// since reopening the listener over several rounds takes seconds.
class SelfTestDialog final : public QDialog {
    Q_OBJECT

public:
    explicit SelfTestDialog(QWidget* parent = nullptr);
    // Waits for checks still running; they end within seconds and wait for nothing of the window's.
    ~SelfTestDialog() override;

    void setPlaces(const SelfTestPlaces& places);
    // Runs the checks and shows their lines once done; does nothing while they run.
    void start();
    bool running() const noexcept { return m_running; }

signals:
    void checksShown();

private:
    void showResults(const std::vector<CheckResult>& results);

    std::unique_ptr<Ui::SelfTestDialog> ui;
    SelfTestPlaces m_places;
    std::thread m_worker;
    bool m_running = false;
};

} // namespace vantrel
