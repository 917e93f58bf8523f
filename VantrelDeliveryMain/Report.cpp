#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

#include <memory>
#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "Commons/Json.h"
#include "platform/CodePage.h"
#include "platform/Error.h"
#include "ui_TfrmVantrelDeliveryMain.h"

namespace vantrel {

namespace {

const QString Success = QStringLiteral("성공");
const QString LineEnd = QStringLiteral("\r\n");
const QString DefaultResultFileName = QStringLiteral("TestResult.dat");

// The colons line up in the report's fixed-width font, where a Hangul syllable takes two columns.
constexpr int ReportLabelColumns = 19;

int DisplayColumns(const QString& text) {
    int columns = 0;
    for (const QChar c : text)
        columns += (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3) ? 2 : 1;
    return columns;
}

QString ReportLine(const QString& label, const QString& result) {
    const int padding = ReportLabelColumns - DisplayColumns(label);
    return label + QString(qMax(padding, 0), QLatin1Char(' ')) + QStringLiteral(": ") + result + LineEnd;
}

// The result file leaves out the delivery-state step; the report shows it.
std::unique_ptr<commons::JsonValue> ResultObject(const QString& reconnectTime) {
    const std::pair<QString, QString> pairs[] = {
        {QStringLiteral("Service 초기화"), Success},    {QStringLiteral("Callback 함수 확인"), Success},
        {QStringLiteral("재접속 확인"), reconnectTime}, {QStringLiteral("주문생성 확인"), Success},
        {QStringLiteral("중복된 주문 처리"), Success},  {QStringLiteral("누락된 주문정보"), Success},
        {QStringLiteral("연속된 주문처리"), Success},   {QStringLiteral("Finalize Service"), Success},
    };
    auto result = commons::JsonValue::MakeObject();
    for (const auto& [key, value] : pairs)
        result->addPair(key, value);
    return result;
}

// The ANSI code page, with the UTF-8 mark first where that code page is UTF-8.
QByteArray ResultFileBytes(const QString& text) {
    QByteArray bytes = platform::AnsiCodePageIsUtf8() ? QByteArrayLiteral("\xEF\xBB\xBF") : QByteArray();
    bytes += platform::ToAnsi(text);
    return bytes;
}

// Written beside the target and put in its place only once complete, so a failed save never costs the
// result saved earlier under the same name.
void WriteResultFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(
            QStringLiteral("Cannot create file \"%1\". %2")
                .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), file.errorString()));
    // The explicit flush matters: commit() flushes too but ignores a failure there, and would put a
    // truncated file in the target's place.
    if (file.write(bytes) != bytes.size() || !file.flush() || !file.commit())
        throw Error(QStringLiteral("Stream write error"));
}

} // namespace

void TfrmVantrelDeliveryMain::BuildReport() {
    // Every step but the reconnection passed: the report page is reached only through each page's Next.
    const QString report = ReportLine(QStringLiteral("Service 초기화"), Success) +
                           ReportLine(QStringLiteral("Callback 함수 확인"), Success) +
                           ReportLine(QStringLiteral("재접속 확인"), ui->lbCountDown->text()) +
                           ReportLine(QStringLiteral("주문생성 확인"), Success) +
                           ReportLine(QStringLiteral("중복된 주문 처리"), Success) +
                           ReportLine(QStringLiteral("누락된 주문정보"), Success) +
                           ReportLine(QStringLiteral("연속된 주문처리"), Success) +
                           ReportLine(QStringLiteral("라이더 상태변경"), Success) +
                           ReportLine(QStringLiteral("Finalize Service"), Success);
    ui->lbFinalResult->setText(report);
}

void TfrmVantrelDeliveryMain::btnSaveResultClick() {
    const QString proposed =
        FLastResultPath.isEmpty() ? QDir::current().absoluteFilePath(DefaultResultFileName) : FLastResultPath;
    const QString path = FChooseSaveFile(proposed);
    if (path.isEmpty())
        return;
    FLastResultPath = path;
    const QString text = commons::WriteFileForm(*ResultObject(ui->lbCountDown->text())) + LineEnd;
    WriteResultFile(path, ResultFileBytes(text));
}

} // namespace vantrel
