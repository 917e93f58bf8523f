/*
 * Encodes bytes to Base64 text with a line break after every full 57-byte line, and decodes Base64
 * text while skipping anything outside the alphabet. The encoder sizes its buffer from
 * EncodedBase64Length and then writes exactly that many characters through EncodeInto, two
 * characters per table lookup. The decoder reads groups of four through four pre-shifted lookup
 * tables and drops to one character at a time whenever a group holds a skipped character, then
 * trims its buffer to what it wrote. Both directions are templates shared by the byte and UTF-16
 * overloads.
 */
#include "Commons/Base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

namespace vantrel::commons {

namespace {

// 57 bytes are 19 whole groups of three, so no padding ever falls inside a line and each line is
// 19 * 4 = 76 characters.
constexpr qsizetype LineBytes = 57; // 76 characters per line
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits halves the lookups of the encoder.
constexpr std::array<std::array<char, 2>, 4096> MakePairTable() {
    // Index i packs two sextets: bits 6..11 pick the first character and bits 0..5 the second;
    // 4096 entries cover every 12-bit value.
    std::array<std::array<char, 2>, 4096> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = {Alphabet[i >> 6], Alphabet[i & 0x3F]};
    return table;
}

constexpr std::array<std::array<char, 2>, 4096> PairTable = MakePairTable();

// One table per position in a group of four, each holding the sextet already shifted into place; a
// character outside the alphabet sets a bit above the 24 data bits, so a whole group is checked at once.
constexpr std::uint32_t NotInAlphabet = 0x01000000;

constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeDecodeTables() {
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    for (auto& table : tables)
        table.fill(NotInAlphabet);
    for (std::uint32_t i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(Alphabet[i]);
        // Every entry for an alphabet character stays below 2^24, so OR-ing four of them stays
        // below NotInAlphabet unless one lookup missed.
        tables[0][c] = i << 18;
        tables[1][c] = i << 12;
        tables[2][c] = i << 6;
        tables[3][c] = i;
    }
    return tables;
}

constexpr std::array<std::array<std::uint32_t, 256>, 4> DecodeTables = MakeDecodeTables();

template <typename Char> inline std::uint32_t UnitOf(Char c) {
    // Going through the unsigned type keeps a char above 0x7F at 0x80..0xFF instead of
    // sign-extending it; UTF-16 units keep their full range and may exceed 0xFF.
    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
}

template <typename Char> inline Char* EncodeGroup(const std::uint8_t* in, Char* out) {
    // Three bytes form one 24-bit number; its top and bottom 12 bits each look up two characters.
    const std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    const auto& high = PairTable[bits >> 12];
    const auto& low = PairTable[bits & 0xFFF];
    out[0] = static_cast<Char>(high[0]);
    out[1] = static_cast<Char>(high[1]);
    out[2] = static_cast<Char>(low[0]);
    out[3] = static_cast<Char>(low[1]);
    return out + 4;
}

// Only the low 24 bits are written, most significant byte first; higher bits are dropped by the
// casts, which the one-at-a-time path in DecodeFrom relies on.
inline std::uint8_t* WriteGroup(std::uint32_t bits, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(bits >> 16);
    out[1] = static_cast<std::uint8_t>(bits >> 8);
    out[2] = static_cast<std::uint8_t>(bits);
    return out + 3;
}

template <typename Char>
void EncodeInto(QByteArrayView payload, Char* out, const Char* lineBreak, qsizetype lineBreakLength) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(payload.data());
    const std::uint8_t* const end = in + payload.size();
    // Each full 57-byte line is followed by the break, including the last one when the payload
    // length is a multiple of 57, matching what EncodedBase64Length counts.
    while (end - in >= LineBytes) {
        for (const std::uint8_t* lineEnd = in + LineBytes; in != lineEnd; in += 3)
            out = EncodeGroup(in, out);
        out = std::copy_n(lineBreak, lineBreakLength, out);
    }
    for (; end - in >= 3; in += 3)
        out = EncodeGroup(in, out);
    if (const auto rest = end - in; rest > 0) {
        // The tail is zero-filled to a full group and the characters standing for padding bits are
        // then overwritten: one leftover byte keeps two characters and gets "==", two keep three
        // and get "=".
        const std::uint8_t last[3] = {in[0], rest == 2 ? in[1] : std::uint8_t{0}, 0};
        // The returned pointer is not needed: this group is the last thing written and the buffer
        // ends right after it.
        EncodeGroup(last, out);
        out[3] = Char('=');
        if (rest == 1)
            out[2] = Char('=');
    }
}

template <typename Char> QByteArray DecodeFrom(const Char* in, qsizetype size) {
    // Each four input characters give at most three bytes and a tail at most two, so size / 4 * 3
    // + 3 is always enough; e.g. 6 characters reserve 6 bytes and yield at most 4.
    QByteArray result(size / 4 * 3 + 3, Qt::Uninitialized);
    auto* out = reinterpret_cast<std::uint8_t*>(result.data());
    const auto& [first, second, third, fourth] = DecodeTables;
    std::uint32_t bits = 0;
    int pending = 0;
    qsizetype i = 0;
    while (i < size) {
        // Whole groups between breaks take the quick road; anything else goes one character at a time.
        if (pending == 0 && size - i >= 4) {
            const std::uint32_t a = UnitOf(in[i]), b = UnitOf(in[i + 1]), c = UnitOf(in[i + 2]),
                                d = UnitOf(in[i + 3]);
            // Matters only for UTF-16: a unit above 0xFF would index past the 256-entry tables.
            if ((a | b | c | d) <= 0xFF) {
                const std::uint32_t group = first[a] | second[b] | third[c] | fourth[d];
                // A character outside the alphabet sets bit 24, so this one comparison rejects the
                // whole group, which is then handled by the slow path starting at its first
                // character.
                if (group < NotInAlphabet) {
                    out = WriteGroup(group, out);
                    i += 4;
                    continue;
                }
            }
        }
        const std::uint32_t unit = UnitOf(in[i++]);
        // fourth holds the unshifted sextet, so it doubles as the membership test.
        if (unit > 0xFF || fourth[unit] == NotInAlphabet)
            continue;
        // Older sextets shift out of the top; only the low 24 bits matter once four are collected.
        bits = (bits << 6) | fourth[unit];
        if (++pending == 4) {
            out = WriteGroup(bits, out);
            pending = 0;
        }
    }
    // Two leftover sextets are 12 bits and give one byte from their top 8; three are 18 bits and
    // give two bytes. A single leftover sextet carries fewer than 8 bits and is dropped.
    if (pending == 2) {
        *out++ = static_cast<std::uint8_t>(bits >> 4);
    } else if (pending == 3) {
        *out++ = static_cast<std::uint8_t>(bits >> 10);
        *out++ = static_cast<std::uint8_t>(bits >> 2);
    }
    // Shrinks to the bytes actually written, fewer than reserved whenever characters were skipped
    // or the input ended short.
    result.truncate(reinterpret_cast<char*>(out) - result.constData());
    return result;
}

} // namespace

qsizetype EncodedBase64Length(qsizetype payloadLength, qsizetype lineBreakLength) {
    // Rounds up to whole groups and adds one break per full line; e.g. 58 bytes with a
    // two-character break give 20 * 4 + 1 * 2 = 82.
    return (payloadLength + 2) / 3 * 4 + payloadLength / LineBytes * lineBreakLength;
}

QByteArray EncodeBase64Lines(QByteArrayView payload, QByteArrayView lineBreak) {
    QByteArray text(EncodedBase64Length(payload.size(), lineBreak.size()), Qt::Uninitialized);
    EncodeInto(payload, text.data(), lineBreak.data(), lineBreak.size());
    return text;
}

QString EncodeBase64LinesText(QByteArrayView payload, QStringView lineBreak) {
    QString text(EncodedBase64Length(payload.size(), lineBreak.size()), Qt::Uninitialized);
    // QString stores UTF-16 code units, so its buffer can be written as char16_t.
    EncodeInto(payload, reinterpret_cast<char16_t*>(text.data()), lineBreak.utf16(), lineBreak.size());
    return text;
}

QByteArray DecodeBase64Lenient(QByteArrayView text) {
    return DecodeFrom(text.data(), text.size());
}

QByteArray DecodeBase64Lenient(QStringView text) {
    return DecodeFrom(text.utf16(), text.size());
}

} // namespace vantrel::commons
