#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace vantrel::commons {

class JsonValue;

struct JsonPair {
    QString name;
    std::unique_ptr<JsonValue> value;
};

// A JSON tree node. Objects keep their pairs in insertion order with duplicates; lookup returns the
// first pair whose name matches exactly. Numbers keep the text they were read or written with. An
// object or array owns its values.
class JsonValue {
public:
    enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

    static std::unique_ptr<JsonValue> MakeNull();
    static std::unique_ptr<JsonValue> MakeBool(bool value);
    static std::unique_ptr<JsonValue> MakeNumber(qint64 value);     // plain decimal text
    static std::unique_ptr<JsonValue> MakeNumberText(QString text); // caller vouches for the syntax
    static std::unique_ptr<JsonValue> MakeString(QString text);
    static std::unique_ptr<JsonValue> MakeArray();
    static std::unique_ptr<JsonValue> MakeObject();

    Kind kind() const noexcept { return m_kind; }
    bool isObject() const noexcept { return m_kind == Kind::Object; }
    bool isArray() const noexcept { return m_kind == Kind::Array; }

    // String content (escapes resolved) or the number's text; empty for other kinds.
    const QString& text() const noexcept { return m_text; }

    // Arrays.
    const std::vector<std::unique_ptr<JsonValue>>& elements() const noexcept { return m_elements; }
    void append(std::unique_ptr<JsonValue> value);

    // Objects.
    const std::vector<JsonPair>& pairs() const noexcept { return m_pairs; }
    const JsonPair* find(QStringView name) const noexcept;
    // Adds nothing when the name is empty; an empty text still makes a pair.
    void addPair(const QString& name, const QString& text);
    // Adds nothing when the name is empty or the value is absent.
    void addPair(const QString& name, std::unique_ptr<JsonValue> value);

private:
    explicit JsonValue(Kind kind, QString text = {})
        : m_kind(kind)
        , m_text(std::move(text)) {}

    Kind m_kind;
    QString m_text;
    std::vector<std::unique_ptr<JsonValue>> m_elements;
    std::vector<JsonPair> m_pairs;

    friend class JsonReader;
};

// Reads one JSON value. Returns nullptr for anything the reader refuses: bad syntax, nesting deeper
// than 512, escapes other than \" \\ \/ \b \f \n \r \t \uXXXX, and trailing text (after an object or
// array only whitespace may follow; a top-level string, number or literal must end the text). Raw
// control characters inside strings are accepted. Never throws, never recurses per nesting level.
std::unique_ptr<JsonValue> ParseJson(QStringView text);
std::unique_ptr<JsonValue> ParseJsonUtf8(QByteArrayView utf8);

// Message form: compact, pure ASCII; \b \t \n \f \r \" \/ \\ and every other UTF-16 code unit below
// 0x20 or above 0x7F as \uXXXX with upper-case digits.
QString WriteMessageForm(const JsonValue& value);
QByteArray WriteMessageFormAscii(const JsonValue& value);

// File form: compact; only \b \t \n \f \r \" \/ \\ are escaped, everything else is written as is.
QString WriteFileForm(const JsonValue& value);

// `json` indented two spaces a level, for reading; its strings' unsafe characters shown escaped (as
// EscapeUnsafeCharacters does). A text that is no JSON comes back as it is.
QString PrettyJson(const QString& json);

} // namespace vantrel::commons
