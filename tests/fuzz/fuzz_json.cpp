// Any bytes as a JSON text. Whatever the reader accepts must come back unchanged through both written
// forms, the message form must be pure ASCII, and reading a pair as text may only raise our Error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <QByteArrayView>
#include <QString>

#include "Commons/Helpers.h"
#include "Commons/Json.h"
#include "platform/Error.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using vantrel::commons::JsonPair;
using vantrel::commons::JsonValue;

bool IsAscii(QByteArrayView bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Walks the tree without recursion, as deep trees are exactly what the fuzzer builds.
void ReadEveryPairAsText(const JsonValue& root) {
    std::vector<const JsonValue*> pending{&root};
    while (!pending.empty()) {
        const JsonValue* value = pending.back();
        pending.pop_back();
        for (const auto& element : value->elements())
            pending.push_back(element.get());
        for (const JsonPair& pair : value->pairs()) {
            try {
                vantrel::commons::GetPairText(&pair);
            } catch (const vantrel::Error&) {
                // Numbers beyond the integer or double range are refused by design.
            }
            pending.push_back(pair.value.get());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::unique_ptr<JsonValue> value = vantrel::commons::ParseJson(text);
    if (!value)
        return 0;

    const QByteArray message = vantrel::commons::WriteMessageFormAscii(*value);
    FUZZ_CHECK(IsAscii(message));
    const std::unique_ptr<JsonValue> fromMessage = vantrel::commons::ParseJsonUtf8(message);
    FUZZ_CHECK(fromMessage != nullptr);
    FUZZ_CHECK(vantrel::commons::WriteMessageFormAscii(*fromMessage) == message);

    const QString file = vantrel::commons::WriteFileForm(*value);
    const std::unique_ptr<JsonValue> fromFile = vantrel::commons::ParseJson(file);
    FUZZ_CHECK(fromFile != nullptr);
    FUZZ_CHECK(vantrel::commons::WriteMessageFormAscii(*fromFile) == message);

    ReadEveryPairAsText(*value);
    return 0;
}
