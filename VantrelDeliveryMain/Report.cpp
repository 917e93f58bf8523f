#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QIODevice>

#include "Commons/Json.h"
#include "platform/CodePage.h"
#include "platform/Error.h"
#include "VantrelDeliveryMain/Pages.h"
#include "VantrelDeliveryMain/SaveWhole.h"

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

// The ANSI code page where it holds every character of the text: the bytes read back to the same text.
// Elsewhere (Hangul on a Western system) a file of question marks would pass for a result, so the text
// goes out as where the code page is UTF-8: UTF-8 with its mark first.
QByteArray ResultFileBytes(const QString& text) {
    if (!platform::AnsiCodePageIsUtf8()) {
        QByteArray ansi = platform::ToAnsi(text);
        if (platform::FromAnsi(ansi) == text)
            return ansi;
    }
    return QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8();
}

// An existing result in a read-only shared folder can still be saved over.
void WriteResultFile(const QString& path, const QByteArray& bytes) {
    SaveWhole(
        path, [&](QIODevice& file) { return file.write(bytes) == bytes.size(); },
        InPlaceFallback::WriteInPlace);
}

} // namespace

QString TfrmVantrelDeliveryMain::reportValue(const PageEntry& entry) const {
    return entry.reportValue == ReportValue::reconnectTime ? ui->lbCountDown->text() : Success;
}

QStringList TfrmVantrelDeliveryMain::unpassedPageTitles() const {
    QStringList titles;
    for (const PageEntry& entry : pageTable()) {
        if (entry.page != TPageIndex::piReport && !FPassedPages.test(static_cast<std::size_t>(entry.page)))
            titles << (ui.get()->*entry.title)->text();
    }
    return titles;
}

// A line reads success because every page before the report passed through its own rule in this run;
// where one did not, the report says which instead of showing results that were never measured.
void TfrmVantrelDeliveryMain::buildReport() {
    const QStringList unpassed = unpassedPageTitles();
    QString report;
    if (!unpassed.isEmpty()) {
        report = QStringLiteral("결과를 만들 수 없습니다. 통과하지 않은 단계가 있습니다.") + LineEnd;
        for (const QString& title : unpassed)
            report += QStringLiteral("- ") + title + LineEnd;
        report += QStringLiteral("다시시작을 눌러 처음부터 다시 테스트하세요.") + LineEnd;
    } else {
        for (const PageEntry& entry : pageTable()) {
            if (!entry.reportLabel.isEmpty())
                report += ReportLine(entry.reportLabel, reportValue(entry));
        }
    }
    ui->lbFinalResult->setText(report);
}

QStringList TfrmVantrelDeliveryMain::resultFileTexts() {
    QStringList texts{Success};
    for (const PageEntry& entry : pageTable()) {
        if (entry.inResultFile)
            texts << entry.reportLabel;
    }
    return texts;
}

QString TfrmVantrelDeliveryMain::proposedResultPath() {
    return QDir::current().absoluteFilePath(DefaultResultFileName);
}

void TfrmVantrelDeliveryMain::btnSaveResultClick() {
    const QStringList unpassed = unpassedPageTitles();
    if (!unpassed.isEmpty())
        throw Error(QStringLiteral("결과를 저장할 수 없습니다. 통과하지 않은 단계가 있습니다: %1\n"
                                   "다시시작을 눌러 처음부터 다시 테스트하세요.")
                        .arg(unpassed.join(QStringLiteral(", "))));
    const QString proposed = FLastResultPath.isEmpty() ? proposedResultPath() : FLastResultPath;
    const QString path = FChooseSaveFile(proposed);
    if (path.isEmpty())
        return;
    FLastResultPath = path;
    auto result = commons::JsonValue::MakeObject();
    for (const PageEntry& entry : pageTable()) {
        if (entry.inResultFile)
            result->addPair(entry.reportLabel, reportValue(entry));
    }
    const QString text = commons::WriteFileForm(*result) + LineEnd;
    const QByteArray bytes = ResultFileBytes(text);
    WriteResultFile(path, bytes);
    // The evidence report names the file by its digest, so a reviewer can match the two.
    FSavedResult = {path,
                    QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())};
}

} // namespace vantrel
