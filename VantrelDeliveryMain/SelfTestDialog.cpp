/*
 * Runs the machine's checks off the window's thread and shows them in the dialog. start clears the
 * text and launches a thread that runs RunSelfTest on a copy of the places. The thread hands the
 * results back as a queued call to showResults, which runs on the dialog's thread, clears the
 * running flag, fills the text and counts failures and warnings. The next start or the destructor
 * joins the finished thread.
 */
#include "VantrelDeliveryMain/SelfTestDialog.h"

#include <algorithm>
#include <system_error>

#include <QFontDatabase>
#include <QPushButton>

#include "ui_SelfTestDialog.h"

namespace vantrel {

SelfTestDialog::SelfTestDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::SelfTestDialog>())
    , m_places(DefaultSelfTestPlaces()) {
    ui->setupUi(this);
    ui->mmSelfTest->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    ui->bbSelfTest->button(QDialogButtonBox::Close)->setText(QStringLiteral("닫기"));
    connect(ui->bbSelfTest, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

SelfTestDialog::~SelfTestDialog() {
    // A joinable std::thread that is destroyed calls std::terminate, so the thread is joined here.
    if (m_worker.joinable())
        m_worker.join();
}

void SelfTestDialog::setPlaces(const SelfTestPlaces& places) {
    m_places = places;
}

void SelfTestDialog::start() {
    if (m_running)
        return;
    // Assigning to a joinable std::thread calls std::terminate, so the last thread must be joined
    // first.
    if (m_worker.joinable())
        m_worker.join(); // the last run's thread, which has delivered its lines
    ui->mmSelfTest->clear();
    ui->lbSelfTestState->setText(QStringLiteral("점검 중입니다. 몇 초 걸립니다…"));
    try {
        // The lines come back as a queued call to this dialog, which outlives the thread.
        m_worker = std::thread([this, places = m_places] {
            const std::vector<CheckResult> results = RunSelfTest(places);
            QMetaObject::invokeMethod(
                this, [this, results] { showResults(results); }, Qt::QueuedConnection);
        });
        // The flag is set only once the thread exists; if creating it throws, start can be called
        // again.
        m_running = true;
    } catch (const std::system_error& error) {
        ui->lbSelfTestState->setText(
            QStringLiteral("점검을 시작하지 못했습니다: %1").arg(QString::fromLocal8Bit(error.what())));
    }
}

void SelfTestDialog::showResults(const std::vector<CheckResult>& results) {
    m_running = false;
    QStringList lines;
    for (const CheckResult& result : results)
        lines << SelfTestLine(result);
    ui->mmSelfTest->setPlainText(lines.join(u'\n'));
    const auto count = [&](CheckStatus status) {
        return std::ranges::count_if(results,
                                     [&](const CheckResult& result) { return result.status == status; });
    };
    // For example, nine results with one failure and two warnings read "점검 9개: 실패 1, 경고 2".
    ui->lbSelfTestState->setText(QStringLiteral("점검 %1개: 실패 %2, 경고 %3")
                                     .arg(results.size())
                                     .arg(count(CheckStatus::failure))
                                     .arg(count(CheckStatus::warning)));
    emit checksShown();
}

} // namespace vantrel
