// Any bytes as a "utc" stamp. Reading may only raise our Error and always gives a valid date-time; a
// plain 20-character stamp that reads writes back to itself, and the general reader, handed the same
// stamp without its Z, agrees with the direct reading.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <QDateTime>
#include <QString>

#include "Commons/Helpers.h"
#include "platform/Error.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// YYYY-MM-DDTHH:NN:SSZ with ASCII digits, nothing else.
bool IsPlainStamp(const QString& stamp) {
    static constexpr char16_t Shape[] = u"0000-00-00T00:00:00Z";
    if (stamp.size() != 20)
        return false;
    for (qsizetype i = 0; i < stamp.size(); ++i) {
        const bool digitExpected = Shape[i] == u'0';
        const bool isDigit = stamp[i] >= u'0' && stamp[i] <= u'9';
        if (digitExpected ? !isDigit : stamp[i] != Shape[i])
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone of the tool's users with no daylight saving, so local times convert back without ambiguity.
    setenv("TZ", "KST-9", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString stamp =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QDateTime local;
    try {
        local = vantrel::commons::UtcTextToLocal(stamp);
    } catch (const vantrel::Error&) {
        return 0; // fields that are no integers or make no valid date or time
    }
    FUZZ_CHECK(local.isValid());
    if (IsPlainStamp(stamp)) {
        FUZZ_CHECK(vantrel::commons::LocalToUtcText(local) == stamp);
        FUZZ_CHECK(vantrel::commons::UtcTextToLocal(stamp.chopped(1)) == local);
    }
    return 0;
}
