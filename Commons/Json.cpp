/*
 * Builds, parses and writes JSON trees. JsonValue factories give each value a kind and, for
 * numbers and strings, its text; arrays and objects own their children through unique_ptr.
 * JsonReader walks UTF-16 text once, keeping open containers on an explicit stack: each completed
 * value is attached to the container on top, and a closed container becomes the value attached one
 * level down, until the top-level value must end the text. JsonWriter turns a tree back into
 * compact text, either the ASCII-only message form or a file form that keeps other characters, and
 * PrettyJson reparses text and indents it two spaces per level.
 */
#include "Commons/Json.h"

#include <algorithm>
#include <utility>

#include "Commons/Secrets.h"

namespace vantrel::commons {

std::unique_ptr<JsonValue> JsonValue::MakeNull() {
    // Null, booleans, arrays and objects carry no text; only numbers and strings do.
    return std::unique_ptr<JsonValue>(new JsonValue(Kind::Null));
}

std::unique_ptr<JsonValue> JsonValue::MakeBool(bool value) {
    return std::unique_ptr<JsonValue>(new JsonValue(value ? Kind::True : Kind::False));
}

std::unique_ptr<JsonValue> JsonValue::MakeNumber(qint64 value) {
    // Numbers are kept as text, so a qint64 stays exact when written back.
    return MakeNumberText(QString::number(value));
}

std::unique_ptr<JsonValue> JsonValue::MakeNumberText(QString text) {
    return std::unique_ptr<JsonValue>(new JsonValue(Kind::Number, std::move(text)));
}

std::unique_ptr<JsonValue> JsonValue::MakeString(QString text) {
    return std::unique_ptr<JsonValue>(new JsonValue(Kind::String, std::move(text)));
}

std::unique_ptr<JsonValue> JsonValue::MakeArray() {
    return std::unique_ptr<JsonValue>(new JsonValue(Kind::Array));
}

std::unique_ptr<JsonValue> JsonValue::MakeObject() {
    return std::unique_ptr<JsonValue>(new JsonValue(Kind::Object));
}

void JsonValue::append(std::unique_ptr<JsonValue> value) {
    Q_ASSERT(isArray());
    // A null value is dropped rather than stored, so elements never holds null.
    if (value)
        m_elements.push_back(std::move(value));
}

const JsonPair* JsonValue::find(QStringView name) const noexcept {
    // Linear search returning the first pair with the name; a parsed object with repeated names
    // keeps all of them, and this finds the earliest.
    const auto it = std::find_if(m_pairs.begin(), m_pairs.end(),
                                 [name](const JsonPair& pair) { return pair.name == name; });
    return it == m_pairs.end() ? nullptr : &*it;
}

void JsonValue::addPair(const QString& name, const QString& text) {
    addPair(name, MakeString(text));
}

void JsonValue::addPair(const QString& name, std::unique_ptr<JsonValue> value) {
    Q_ASSERT(isObject());
    // Pairs with an empty name or a null value are silently dropped.
    if (!name.isEmpty() && value)
        m_pairs.push_back({name, std::move(value)});
}

// Reads one value with an explicit stack of open containers, so hostile nesting costs heap, not
// call stack, and is cut off at the depth limit. Every method reports failure by returning false or
// null; nothing throws except allocation.
class JsonReader {
public:
    explicit JsonReader(QStringView text)
        : m_pos(text.utf16())
        , m_end(text.utf16() + text.size()) {}

    std::unique_ptr<JsonValue> read();

private:
    // The stack holds at most 512 open containers; opening one more fails the read.
    static constexpr std::size_t MaxDepth = 512;

    struct Frame {
        std::unique_ptr<JsonValue> container;
        // Moved into the pair by attach, then refilled by readMemberName for the next member.
        QString name; // the name awaiting its value, for objects
    };

    bool atEnd() const { return m_pos == m_end; }
    bool accept(char16_t c);
    void skipWhitespace();

    std::unique_ptr<JsonValue> readValueStart();
    std::unique_ptr<JsonValue> openContainer(JsonValue::Kind kind);
    std::unique_ptr<JsonValue> readAfterElement();
    std::unique_ptr<JsonValue> closeContainer();
    std::unique_ptr<JsonValue> finishTopLevel(std::unique_ptr<JsonValue> value);
    void attach(std::unique_ptr<JsonValue> value);
    bool readMemberName();

    std::unique_ptr<JsonValue> readString();
    bool readStringContent(QString& out);
    bool readEscape(QString& out);
    std::unique_ptr<JsonValue> readNumber();
    bool skipDigits();
    std::unique_ptr<JsonValue> readLiteral(QLatin1StringView word, std::unique_ptr<JsonValue> value);

    // m_failed lets read() tell an error apart from the null that openContainer and
    // readAfterElement return when the next value is simply still to come.
    std::unique_ptr<JsonValue> fail() {
        m_failed = true;
        return nullptr;
    }

    const char16_t* m_pos;
    const char16_t* const m_end;
    std::vector<Frame> m_stack;
    bool m_failed = false;
};

std::unique_ptr<JsonValue> JsonReader::read() {
    // Each round reads the start of one value. A null result without failure means a container was
    // opened and its first value comes next.
    for (;;) {
        skipWhitespace();
        std::unique_ptr<JsonValue> value = readValueStart();
        // A finished value either completes the document or is attached to its container;
        // attaching may close that container, which then becomes the next value to attach one
        // level down. For "[[1]]": after 1 is attached, ']' closes the inner array, it is attached
        // to the outer one, whose ']' closes it and empties the stack.
        while (value) {
            if (m_stack.empty())
                return finishTopLevel(std::move(value));
            attach(std::move(value));
            // Null here without failure means a comma was read and the next element comes next.
            value = readAfterElement();
        }
        if (m_failed)
            return nullptr;
    }
}

bool JsonReader::accept(char16_t c) {
    if (atEnd() || *m_pos != c)
        return false;
    ++m_pos;
    return true;
}

void JsonReader::skipWhitespace() {
    while (!atEnd() && (*m_pos == u' ' || *m_pos == u'\n' || *m_pos == u'\r' || *m_pos == u'\t'))
        ++m_pos;
}

std::unique_ptr<JsonValue> JsonReader::readValueStart() {
    if (atEnd())
        return fail();
    switch (*m_pos) {
    case u'{':
        return openContainer(JsonValue::Kind::Object);
    case u'[':
        return openContainer(JsonValue::Kind::Array);
    case u'"':
        return readString();
    case u't':
        return readLiteral(QLatin1StringView("true"), JsonValue::MakeBool(true));
    case u'f':
        return readLiteral(QLatin1StringView("false"), JsonValue::MakeBool(false));
    case u'n':
        return readLiteral(QLatin1StringView("null"), JsonValue::MakeNull());
    default:
        return readNumber();
    }
}

std::unique_ptr<JsonValue> JsonReader::openContainer(JsonValue::Kind kind) {
    // Checked before pushing, so m_stack never exceeds MaxDepth.
    if (m_stack.size() == MaxDepth)
        return fail();
    ++m_pos;
    const bool isObject = kind == JsonValue::Kind::Object;
    m_stack.push_back({isObject ? JsonValue::MakeObject() : JsonValue::MakeArray(), {}});
    skipWhitespace();
    // An empty container is finished at once and returned as a value for the caller to attach.
    if (accept(isObject ? u'}' : u']'))
        return closeContainer();
    // An object's first member name is read here, so the value that follows can be attached under
    // it.
    if (isObject && !readMemberName())
        return fail();
    return nullptr;
}

std::unique_ptr<JsonValue> JsonReader::readAfterElement() {
    skipWhitespace();
    const bool isObject = m_stack.back().container->isObject();
    if (accept(u',')) {
        // A trailing comma, as in "[1,]", sends ']' to readValueStart, which falls to readNumber
        // and fails.
        if (isObject && !readMemberName())
            return fail();
        return nullptr;
    }
    if (accept(isObject ? u'}' : u']'))
        return closeContainer();
    return fail();
}

std::unique_ptr<JsonValue> JsonReader::closeContainer() {
    std::unique_ptr<JsonValue> container = std::move(m_stack.back().container);
    m_stack.pop_back();
    return container;
}

std::unique_ptr<JsonValue> JsonReader::finishTopLevel(std::unique_ptr<JsonValue> value) {
    // A scalar must end the text; only a container may be followed by whitespace.
    if (value->isObject() || value->isArray())
        skipWhitespace();
    // Anything left over, such as a second value, makes the read return null.
    return atEnd() ? std::move(value) : nullptr;
}

void JsonReader::attach(std::unique_ptr<JsonValue> value) {
    Frame& top = m_stack.back();
    // top.name is moved out and stays empty until readMemberName refills it.
    if (top.container->isObject())
        top.container->m_pairs.push_back({std::move(top.name), std::move(value)});
    else
        top.container->m_elements.push_back(std::move(value));
}

bool JsonReader::readMemberName() {
    skipWhitespace();
    // readStringContent steps over the opening quotation mark without looking at it, so it must be
    // checked here first.
    if (atEnd() || *m_pos != u'"' || !readStringContent(m_stack.back().name))
        return false;
    skipWhitespace();
    return accept(u':');
}

std::unique_ptr<JsonValue> JsonReader::readString() {
    QString content;
    if (!readStringContent(content))
        return fail();
    return JsonValue::MakeString(std::move(content));
}

namespace {

// Text from outside is read into whole characters: a surrogate without its partner has no character to
// stand for, and writers downstream (XML, UTF-8) cannot carry it, so it reads as U+FFFD.
void ReplaceUnpairedSurrogates(QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!QChar::isSurrogate(c))
            continue;
        // A valid high-low pair is kept and both units skipped; either half alone is replaced.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode()))
            ++i;
        else
            text[i] = QChar(QChar::ReplacementCharacter);
    }
}

} // namespace

bool JsonReader::readStringContent(QString& out) {
    ++m_pos; // the opening quotation mark
    const char16_t* start = m_pos;
    // A string without escapes is copied in one piece; the loop below handles escapes and
    // everything after the first one.
    while (!atEnd() && *m_pos != u'"' && *m_pos != u'\\')
        ++m_pos;
    out = QString(reinterpret_cast<const QChar*>(start), m_pos - start);
    while (!atEnd()) {
        const char16_t c = *m_pos++;
        if (c == u'"') {
            ReplaceUnpairedSurrogates(out);
            return true;
        }
        if (c == u'\\') {
            if (!readEscape(out))
                return false;
        } else {
            out.append(QChar(c));
        }
    }
    // Reaching the end without a closing quotation mark is a failure.
    return false;
}

namespace {

int HexDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

bool JsonReader::readEscape(QString& out) {
    if (atEnd())
        return false;
    const char16_t c = *m_pos++;
    switch (c) {
    case u'"':
    case u'\\':
    case u'/':
        out.append(QChar(c));
        return true;
    case u'b':
        out.append(u'\b');
        return true;
    case u'f':
        out.append(u'\f');
        return true;
    case u'n':
        out.append(u'\n');
        return true;
    case u'r':
        out.append(u'\r');
        return true;
    case u't':
        out.append(u'\t');
        return true;
    case u'u':
        break;
    default:
        return false;
    }
    if (m_end - m_pos < 4)
        return false;
    char16_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = HexDigitValue(*m_pos++);
        if (digit < 0)
            return false;
        // E.g. digits 0, 0, E, 9 build 0x00E9 one nibble at a time.
        unit = static_cast<char16_t>(unit << 4 | digit);
    }
    out.append(QChar(unit));
    return true;
}

bool JsonReader::skipDigits() {
    const char16_t* start = m_pos;
    while (!atEnd() && *m_pos >= u'0' && *m_pos <= u'9')
        ++m_pos;
    return m_pos != start;
}

std::unique_ptr<JsonValue> JsonReader::readNumber() {
    const char16_t* start = m_pos;
    accept(u'-');
    // A leading zero is taken alone: in "01" only "0" is read, and the stray '1' then fails the
    // read further on.
    if (!accept(u'0') && !skipDigits())
        return fail();
    if (accept(u'.') && !skipDigits())
        return fail();
    if (accept(u'e') || accept(u'E')) {
        if (!accept(u'+'))
            accept(u'-');
        if (!skipDigits())
            return fail();
    }
    // The text is stored exactly as written, e.g. "1.50E+3", so writing it back reproduces it.
    return JsonValue::MakeNumberText(QString(reinterpret_cast<const QChar*>(start), m_pos - start));
}

std::unique_ptr<JsonValue> JsonReader::readLiteral(QLatin1StringView word, std::unique_ptr<JsonValue> value) {
    // The value was built before the check and is discarded on a mismatch.
    if (m_end - m_pos < word.size() || QStringView(m_pos, word.size()) != word)
        return fail();
    m_pos += word.size();
    return value;
}

std::unique_ptr<JsonValue> ParseJson(QStringView text) {
    return JsonReader(text).read();
}

std::unique_ptr<JsonValue> ParseJsonUtf8(QByteArrayView utf8) {
    return ParseJson(QString::fromUtf8(utf8));
}

namespace {

// The escapes both forms share; null for a character without one.
const char* ShortEscape(char16_t c) {
    switch (c) {
    case u'\b':
        return "\\b";
    case u'\t':
        return "\\t";
    case u'\n':
        return "\\n";
    case u'\f':
        return "\\f";
    case u'\r':
        return "\\r";
    case u'"':
        return "\\\"";
    case u'/':
        // Both forms write '/' as "\/".
        return "\\/";
    case u'\\':
        return "\\\\";
    default:
        return nullptr;
    }
}

void AppendAscii(QByteArray& out, const char* text, qsizetype size) {
    out.append(text, size);
}

void AppendAscii(QString& out, const char* text, qsizetype size) {
    out.append(QLatin1StringView(text, size));
}

// Only ever handed code units 0x20..0x7F for the byte buffer: the message form escapes the rest.
void AppendRaw(QByteArray& out, QStringView units) {
    const qsizetype at = out.size();
    // Each code unit becomes one byte by truncation, which is exact only for the ASCII units the
    // caller passes.
    out.resize(at + units.size());
    std::transform(units.begin(), units.end(), out.data() + at,
                   [](QChar c) { return static_cast<char>(c.unicode()); });
}

void AppendRaw(QString& out, QStringView units) {
    out.append(units);
}

// Writes compactly into a QByteArray (message form) or a QString (file form); the message form
// escapes every code unit outside 0x20..0x7F so its output is ASCII.
template <typename Buffer, bool MessageForm> class JsonWriter {
public:
    explicit JsonWriter(Buffer& out)
        : m_out(out) {}

    // Recursive by nesting level: trees come from the reader (at most 512 deep) or from our own code.
    void write(const JsonValue& value) {
        // Recursion depth follows the tree's nesting, so a tree from the reader costs at most 512
        // levels of call stack.
        switch (value.kind()) {
        case JsonValue::Kind::Null:
            put("null");
            break;
        case JsonValue::Kind::False:
            put("false");
            break;
        case JsonValue::Kind::True:
            put("true");
            break;
        case JsonValue::Kind::Number:
            // Number text goes out unquoted and unescaped.
            AppendRaw(m_out, value.text());
            break;
        case JsonValue::Kind::String:
            writeString(value.text());
            break;
        case JsonValue::Kind::Array:
            writeArray(value);
            break;
        case JsonValue::Kind::Object:
            writeObject(value);
            break;
        }
    }

private:
    template <qsizetype N> void put(const char (&text)[N]) { AppendAscii(m_out, text, N - 1); }

    void writeArray(const JsonValue& array) {
        put("[");
        bool first = true;
        for (const auto& element : array.elements()) {
            // std::exchange returns the old flag and clears it, so a comma precedes every element
            // but the first.
            if (!std::exchange(first, false))
                put(",");
            write(*element);
        }
        put("]");
    }

    void writeObject(const JsonValue& object) {
        put("{");
        bool first = true;
        for (const JsonPair& pair : object.pairs()) {
            if (!std::exchange(first, false))
                put(",");
            writeString(pair.name);
            put(":");
            write(*pair.value);
        }
        put("}");
    }

    // MessageForm is a template parameter, so in the file form this is false for every unit and
    // only ShortEscape characters are escaped; other control characters stay raw.
    static bool NeedsUnicodeEscape(char16_t c) { return MessageForm && (c < 0x20 || c > 0x7F); }

    void writeString(QStringView text) {
        put("\"");
        const char16_t* run = text.utf16();
        const char16_t* const end = run + text.size();
        for (const char16_t* p = run; p != end; ++p) {
            const char* escape = ShortEscape(*p);
            if (!escape && !NeedsUnicodeEscape(*p))
                continue;
            AppendRaw(m_out, QStringView(run, p));
            run = p + 1;
            if (escape)
                AppendAscii(m_out, escape, 2);
            else
                putUnicodeEscape(*p);
        }
        AppendRaw(m_out, QStringView(run, end));
        put("\"");
    }

    void putUnicodeEscape(char16_t c) {
        static constexpr char Hex[] = "0123456789ABCDEF";
        // Six characters with uppercase hex: unit 0x1F gives backslash, u, 0, 0, 1, F.
        const char escape[] = {'\\',        'u', Hex[c >> 12], Hex[(c >> 8) & 0xF], Hex[(c >> 4) & 0xF],
                               Hex[c & 0xF]};
        AppendAscii(m_out, escape, sizeof escape);
    }

    Buffer& m_out;
};

} // namespace

QByteArray WriteMessageFormAscii(const JsonValue& value) {
    QByteArray out;
    out.reserve(256);
    JsonWriter<QByteArray, true>(out).write(value);
    return out;
}

QString WriteMessageForm(const JsonValue& value) {
    // The message form is pure ASCII, so reading it as Latin-1 gives the same characters.
    return QString::fromLatin1(WriteMessageFormAscii(value));
}

QString WriteFileForm(const JsonValue& value) {
    QString out;
    JsonWriter<QString, false>(out).write(value);
    return out;
}

namespace {

void AppendPretty(QString& out, const JsonValue& value, int indent) {
    using Kind = JsonValue::Kind;
    // Two spaces per level: children sit one level deeper than the brackets around them.
    const QString inner(static_cast<qsizetype>(indent + 1) * 2, u' ');
    const QString outer(static_cast<qsizetype>(indent) * 2, u' ');
    switch (value.kind()) {
    case Kind::Array:
        if (value.elements().empty()) {
            out += u"[]";
            return;
        }
        out += u"[\n";
        for (std::size_t i = 0; i < value.elements().size(); ++i) {
            out += inner;
            AppendPretty(out, *value.elements()[i], indent + 1);
            // No comma after the last element.
            out += i + 1 < value.elements().size() ? u",\n" : u"\n";
        }
        out += outer + u']';
        return;
    case Kind::Object:
        if (value.pairs().empty()) {
            out += u"{}";
            return;
        }
        out += u"{\n";
        for (std::size_t i = 0; i < value.pairs().size(); ++i) {
            const JsonPair& pair = value.pairs()[i];
            // The name is wrapped in a string value and written through the file form, so it gets
            // its quotes and short escapes.
            out += inner + EscapeUnsafeCharacters(WriteFileForm(*JsonValue::MakeString(pair.name))) +
                   QStringLiteral(": ");
            AppendPretty(out, *pair.value, indent + 1);
            out += i + 1 < value.pairs().size() ? u",\n" : u"\n";
        }
        out += outer + u'}';
        return;
    default:
        // The file form keeps control characters raw inside strings; the pane shows them escaped.
        out += EscapeUnsafeCharacters(WriteFileForm(value));
        return;
    }
}

} // namespace

QString PrettyJson(const QString& json) {
    const auto parsed = ParseJson(json);
    // Text that does not parse is returned unchanged.
    if (!parsed)
        return json;
    QString out;
    // Starting at level 0 gives the top-level value no leading indent and puts its closing bracket
    // at the start of a line.
    AppendPretty(out, *parsed, 0);
    return out;
}

} // namespace vantrel::commons
