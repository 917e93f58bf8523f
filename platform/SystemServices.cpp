/*
 * Supplies randomness and debug output. SecureRandomBytes hands out OpenSSL random bytes from a
 * per-thread batch. CreateGuidText turns 16 of those bytes into an upper-case version 4 GUID in
 * braces. RandomBelow draws numbers that are not for secrets from one generator shared by all
 * threads under a mutex.
 */
#include "platform/SystemServices.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include <QDebug>
#include <QUuid>

#include <openssl/rand.h>

#include "platform/Error.h"

namespace vantrel::platform {

namespace {

// One call into the system's generator costs about as much as sealing a whole message, so each thread
// draws a batch and hands it out piece by piece.
class RandomBatch {
public:
    void take(std::span<std::uint8_t> out) {
        while (!out.empty()) {
            if (m_used == m_bytes.size())
                refill();
            const std::size_t n = std::min(out.size(), m_bytes.size() - m_used);
            std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_used), n, out.begin());
            // Bytes already handed out are wiped from the batch, so no copy of them stays in it.
            OPENSSL_cleanse(m_bytes.data() + m_used, n);
            m_used += n;
            out = out.subspan(n);
        }
    }

private:
    void refill() {
        if (RAND_bytes(m_bytes.data(), static_cast<int>(m_bytes.size())) != 1)
            throw Error(QStringLiteral("The system's random generator failed."));
        m_used = 0;
    }

    std::array<std::uint8_t, 4096> m_bytes{};
    // Starting at the full size makes the first take() refill before copying anything.
    std::size_t m_used = m_bytes.size();
};

} // namespace

void SecureRandomBytes(std::span<std::uint8_t> out) {
    thread_local RandomBatch batch;
    batch.take(out);
}

void DebugOutput(const QString& text) {
    qDebug().noquote() << text;
}

std::optional<QString> CreateGuidText() {
    std::array<std::uint8_t, 16> bytes{};
    try {
        SecureRandomBytes(bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
    // Example: 0xA7 becomes 0x47, since the high nibble is forced to 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    // toUpper turns the hex digits QUuid writes in lower case into upper case.
    return QUuid::fromRfc4122(raw).toString(QUuid::WithBraces).toUpper();
}

int RandomBelow(int range) {
    // A range of zero or less gives 0 instead of an empty distribution.
    if (range <= 0)
        return 0;
    // Seeded once from random_device; the mutex serialises draws from every thread.
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_int_distribution<int>(0, range - 1)(generator);
}

} // namespace vantrel::platform
