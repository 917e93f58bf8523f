// Any bytes as a received line, opened under a fixed sign key: opening may only raise our Error, and
// the byte and text entry points agree. The same bytes, made ASCII, are sealed and must open again to
// themselves, in a line of the documented length and alphabet.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// Shaped like an issued sign key; the value itself does not matter.
const QString PassPhrase = QStringLiteral("{6B29FC40-CA47-1067-B31D-00DD010662DA}");

template <typename Open> std::optional<QString> OpenedOrNothing(Open open) {
    try {
        return open();
    } catch (const vantrel::Error&) {
        return std::nullopt;
    }
}

bool IsLineCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '\t';
}

void CheckOpening(QByteArrayView line) {
    const std::optional<QString> fromBytes =
        OpenedOrNothing([&] { return vantrel::commons::OpenLine(line, PassPhrase); });
    const std::optional<QString> fromText =
        OpenedOrNothing([&] { return vantrel::commons::DecryptText(QString::fromLatin1(line), PassPhrase); });
    FUZZ_CHECK(fromBytes == fromText);
}

void CheckSealing(QByteArrayView bytes) {
    QByteArray ascii = bytes.toByteArray();
    for (char& c : ascii)
        c = static_cast<char>(c & 0x7F);
    const QString text = QString::fromLatin1(ascii);
    const QByteArray line = vantrel::commons::SealLine(text, PassPhrase);
    if (text.isEmpty()) {
        FUZZ_CHECK(line.isEmpty());
        return;
    }
    // 8 salt and 16 IV bytes, then exactly as many ciphertext bytes as text bytes.
    const qsizetype payload = 24 + text.size();
    FUZZ_CHECK(line.size() == 4 * ((payload + 2) / 3) + payload / 57);
    FUZZ_CHECK(std::all_of(line.begin(), line.end(), IsLineCharacter));
    FUZZ_CHECK(vantrel::commons::OpenLine(line, PassPhrase) == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    CheckOpening(bytes);
    CheckSealing(bytes);
    return 0;
}
