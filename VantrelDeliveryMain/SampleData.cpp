#include "VantrelDeliveryMain/SampleData.h"

#include <QDir>
#include <QStringDecoder>

#include "Commons/Helpers.h"
#include "Commons/Json.h"
#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/SharedRead.h"

namespace vantrel {

namespace {

using commons::JsonPair;
using commons::JsonValue;

QString fieldText(const JsonValue& element, QStringView key) {
    return commons::GetPairText(element.find(key));
}

// Anything that is not a whole number within 32 bits counts as absent: the file is the operator's to
// edit and no field is validated.
qint32 fieldInteger(const JsonValue& element, QStringView key) {
    bool ok = false;
    const qint32 value = fieldText(element, key).toInt(&ok, 10);
    return ok ? value : 0;
}

TMenu readMenu(const JsonValue& element) {
    TMenu menu;
    menu.Title = fieldText(element, u"title");
    menu.Quantity = fieldInteger(element, u"quantity");
    menu.Amount = fieldInteger(element, u"amount");
    menu.PaymentType = fieldInteger(element, u"paymentType");
    return menu;
}

TAddress readAddress(const JsonValue& element) {
    TAddress address;
    address.OrderNo = fieldText(element, u"orderNo");
    address.Latitude = fieldText(element, u"latitude");
    address.Longitude = fieldText(element, u"longitude");
    address.AddressJibun = fieldText(element, u"addressJibun");
    address.AddressRoad = fieldText(element, u"addressRoad");
    address.AddressDetail = fieldText(element, u"addressDetail");
    return address;
}

// Appends one record per object element of root[key]; a missing pair, a value that is not an array
// and elements that are not objects supply nothing.
template <typename TRecord, typename TReader>
void readList(const JsonValue& root, QStringView key, QList<TRecord>& list, TReader reader) {
    const JsonPair* pair = root.find(key);
    const JsonValue* array = nullptr;
    if (!pair || !commons::TryGetJsonArray(pair->value.get(), array))
        return;
    for (const auto& element : array->elements()) {
        const JsonValue* object = nullptr;
        if (commons::TryGetJsonObject(element.get(), object))
            list.append(reader(*object));
    }
}

struct ByteOrderMark {
    QByteArrayView bytes;
    QStringConverter::Encoding encoding;
};

// Tested in this order; UTF-8 first so that its mark is never taken for anything else.
constexpr ByteOrderMark ByteOrderMarks[] = {
    {"\xEF\xBB\xBF", QStringConverter::Utf8},
    {"\xFF\xFE", QStringConverter::Utf16LE},
    {"\xFE\xFF", QStringConverter::Utf16BE},
};

QString decode(const QByteArray& bytes, const QByteArray& ansiCodeSet) {
    for (const ByteOrderMark& mark : ByteOrderMarks) {
        if (!bytes.startsWith(mark.bytes))
            continue;
        // Only the one mark is dropped; a second U+FEFF after it belongs to the text.
        QStringDecoder decoder(mark.encoding, QStringConverter::Flag::ConvertInitialBom);
        return decoder.decode(QByteArrayView(bytes).sliced(mark.bytes.size()));
    }
    return platform::FromCodeSet(bytes, ansiCodeSet);
}

// Every line ends with CR LF afterwards, the last one included; a break at the very end closes the
// last line rather than opening an empty one.
QString normaliseLineEndings(const QString& text) {
    QString result;
    result.reserve(text.size() + text.size() / 16 + 2);
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            result.append(u"\r\n");
            if (c == u'\r' && i + 1 < size && text.at(i + 1) == u'\n')
                ++i;
        } else {
            result.append(c);
        }
    }
    if (!result.isEmpty() && !result.endsWith(u'\n'))
        result.append(u"\r\n");
    return result;
}

} // namespace

TSampleData::TSampleData(const QString& AJSONStr) {
    const std::unique_ptr<JsonValue> parsed = commons::ParseJson(AJSONStr);
    const JsonValue* root = nullptr;
    if (!commons::TryGetJsonObject(parsed.get(), root))
        return;
    readList(*root, u"menus", FMenuList, readMenu);
    readList(*root, u"addresses", FAddressList, readAddress);
}

QString DecodeSampleDataText(const QByteArray& bytes, const QByteArray& ansiCodeSet) {
    return normaliseLineEndings(decode(bytes, ansiCodeSet));
}

QString ReadSampleDataText(const QString& folder) {
    const QString path = QDir::toNativeSeparators(QDir(folder).absoluteFilePath(SampleDataFileName));
    QString reason;
    const std::optional<QByteArray> bytes = platform::ReadFileDenyingWrites(path, reason);
    if (!bytes)
        throw Error(QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason));
    return DecodeSampleDataText(*bytes, platform::AnsiCodeSet());
}

} // namespace vantrel
