// Any bytes as the sample file, decoded by their byte-order mark or in one of several ANSI code sets
// (chosen by the first byte), then built into TSampleData. Decoding leaves every line ended by CR LF,
// drops exactly one mark, and construction may only raise our Error.

#include <array>
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>

#include "platform/Error.h"
#include "VantrelDeliveryMain/SampleData.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// Korean Windows, a UTF-8 locale, a single-byte code page, and the C locale.
const std::array<QByteArray, 4> AnsiCodeSets = {QByteArrayLiteral("CP949"), QByteArrayLiteral("UTF-8"),
                                                QByteArrayLiteral("ISO-8859-1"),
                                                QByteArrayLiteral("ANSI_X3.4-1968")};

bool EveryLineEndsWithCrLf(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && (i + 1 == text.size() || text[i + 1] != u'\n'))
            return false;
        if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r'))
            return false;
    }
    return text.isEmpty() || text.endsWith(u"\r\n");
}

// The decoded text stored again as UTF-16 LE with its mark reads back unchanged: one mark is dropped,
// a second one belongs to the text, and line endings already in CR LF stay as they are.
void CheckReadsBackThroughUtf16(const QString& text) {
    if (!text.isValidUtf16())
        return; // a lone surrogate has no UTF-16 encoding to store
    QByteArray stored("\xFF\xFE", 2);
    for (const QChar c : text) {
        stored.append(static_cast<char>(c.unicode() & 0xFF));
        stored.append(static_cast<char>(c.unicode() >> 8));
    }
    FUZZ_CHECK(vantrel::DecodeSampleDataText(stored, AnsiCodeSets[0]) == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const QByteArray& codeSet = AnsiCodeSets[data[0] % AnsiCodeSets.size()];
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));

    const QString text = vantrel::DecodeSampleDataText(bytes, codeSet);
    FUZZ_CHECK(EveryLineEndsWithCrLf(text));
    CheckReadsBackThroughUtf16(text);

    try {
        const vantrel::TSampleData sampleData(text);
    } catch (const vantrel::Error&) {
        // A number beyond the 64-bit or double range stops loading by design.
    }
    return 0;
}
