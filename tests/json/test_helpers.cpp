/*
 * Exercises the JSON and time-stamp helpers from Commons/Helpers.h with GoogleTest: the response
 * envelope writer, the validity check, reading pair values as text, typed access, and conversion
 * between UTC stamp text and local date-times. LocaleGuard swaps the default QLocale for one scope
 * and restores it, so number and time formatting depend only on the locale each test picks. The
 * HostZone fixture records TZ when it is built, lets each test install a POSIX zone rule through
 * useZone, and puts the old TZ back in TearDown, calling tzset each time so later local-time
 * conversions follow the new rules. Most tests are table-driven and tag each failure with its
 * input.
 */
#include <ctime>
#include <functional>
#include <vector>

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "Commons/Helpers.h"
#include "platform/Error.h"

using namespace vantrel;
using namespace vantrel::commons;

namespace {

// ---- Response envelope ----

TEST(MakeResponseJson, WritesTheEnvelopeExactly) {
    // rspCode is expected as a quoted string, not a JSON number.
    EXPECT_EQ(MakeResponseJson(200, QStringLiteral("OK")),
              QStringLiteral(R"({"rspCode":"200","rspMsg":"OK"})"));
    // A null QString message still gives an empty quoted string, not null or a missing key.
    EXPECT_EQ(MakeResponseJson(401, QString()), QStringLiteral(R"({"rspCode":"401","rspMsg":""})"));
    EXPECT_EQ(MakeResponseJson(-5, QStringLiteral("a/\u00e9")),
              QStringLiteral(R"({"rspCode":"-5","rspMsg":"a\/\u00E9"})"));
}

TEST(MakeResponseJson, PutsTheDataObjectThird) {
    // The data object is moved into the call and must come after rspMsg, with its own keys in
    // insertion order.
    auto data = JsonValue::MakeObject();
    data->addPair(QStringLiteral("orderNo"), QStringLiteral("\ud55c1"));
    data->addPair(QStringLiteral("count"), JsonValue::MakeNumber(3));
    EXPECT_EQ(MakeResponseJson(500, QStringLiteral("Fail"), std::move(data)),
              QStringLiteral(R"({"rspCode":"500","rspMsg":"Fail","data":{"orderNo":"\uD55C1","count":3}})"));
}

// ---- Validity ----

TEST(IsValidJson, AcceptsAndRefuses) {
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {QStringLiteral("{\"a\":1}\r\n"), true},
        {QStringLiteral("\"a\tb\""), true},
        {QStringLiteral("\"%1\"").arg(QChar(0xD800)), true}, // a lone surrogate is still one string
        {QString(), false},
        {QStringLiteral("{}[]"), false},
        {QStringLiteral("[1,2,]"), false},
        {QStringLiteral(R"("\x41")"), false},
        {QStringLiteral("5 "), false},
        {QString(QChar(0xD800)), false},
        {QStringLiteral("[").repeated(512) + QStringLiteral("]").repeated(512), true},
        {QStringLiteral("[").repeated(513) + QStringLiteral("]").repeated(513), false},
    };
    // A trailing CRLF after an object passes but a trailing space after 5 does not. A lone
    // surrogate passes inside quotes but not bare. Nesting 512 deep passes and 513 fails. Only the
    // first 40 characters are printed, so the long nesting cases stay readable.
    for (const auto& c : cases)
        EXPECT_EQ(IsValidJson(c.text), c.valid) << c.text.left(40).toStdString();
}

// ---- Pair text ----

class LocaleGuard {
public:
    // m_saved is default-constructed before this body runs, so it captures the previous default
    // locale before setDefault replaces it.
    explicit LocaleGuard(const QLocale& locale) { QLocale::setDefault(locale); }
    // Restores on scope exit, including when a failed ASSERT returns early.
    ~LocaleGuard() { QLocale::setDefault(m_saved); }

private:
    QLocale m_saved;
};

// "a" appears twice, to show which duplicate wins, and "long.fraction" checks that a dotted name
// is looked up as one plain key.
const char* const Document = R"({"null":null,"true":true,"false":false,"string":"a\/b\u00e9",
    "empty":"","object":{"x":1},"array":[1],"five":5,"fraction":2.50,"exponent":1e3,"two":2.0,
    "negative":-0.125,"eleven":12345678901,"whole14":12345678901234,"whole18":123456789012345678,"negative14":-1234567890123,
    "long.fraction":1234567890.123,"tiny":1.5e-7,"huge":1e20,"third":0.333333333333333333,
    "sum":0.30000000000000004,"grouped":1234567.5,"bigexp":1E300,"a":"first","a":"second"})";

TEST(GetPairText, ReadsEachKindOfValue) {
    const auto object = ParseJson(QString::fromUtf8(Document));
    ASSERT_TRUE(object);
    // Absent, null, empty-string, object and array pairs all give an empty QString. Numbers lose
    // trailing zeros, are rounded to 15 significant digits (0.30000000000000004 gives 0.3) and
    // switch to exponent form for very small or large values. Whole numbers up to 18 digits stay
    // exact.
    const struct {
        const char16_t* name;
        QString text;
    } cases[] = {
        {u"absent", QString()},
        {u"null", QString()},
        {u"true", QStringLiteral("true")},
        {u"false", QStringLiteral("false")},
        {u"string", QStringLiteral("a/b\u00e9")},
        {u"empty", QString()},
        {u"object", QString()},
        {u"array", QString()},
        {u"a", QStringLiteral("first")},
        {u"five", QStringLiteral("5")},
        {u"fraction", QStringLiteral("2.5")},
        {u"exponent", QStringLiteral("1000")},
        {u"two", QStringLiteral("2")},
        {u"negative", QStringLiteral("-0.125")},
        {u"eleven", QStringLiteral("12345678901")},
        {u"whole14", QStringLiteral("12345678901234")},
        {u"whole18", QStringLiteral("123456789012345678")}, // every digit, beyond a double's precision
        {u"negative14", QStringLiteral("-1234567890123")},
        {u"long.fraction", QStringLiteral("1234567890.123")},
        {u"tiny", QStringLiteral("1.5e-07")},
        {u"huge", QStringLiteral("1e+20")},
        {u"third", QStringLiteral("0.333333333333333")},
        {u"sum", QStringLiteral("0.3")},
        {u"grouped", QStringLiteral("1234567.5")},
        {u"bigexp", QStringLiteral("1e+300")},
    };
    // Set after parsing but before reading, showing that formatting uses the default locale at
    // read time.
    LocaleGuard english(QLocale(QLocale::English, QLocale::UnitedStates));
    for (const auto& c : cases)
        EXPECT_EQ(GetPairText(object->find(c.name)), c.text) << QString::fromUtf16(c.name).toStdString();
}

TEST(GetPairText, UsesTheDefaultLocaleDecimalSeparatorOnly) {
    const auto object = ParseJson(QString::fromUtf8(Document));
    LocaleGuard german(QLocale(QLocale::German, QLocale::Germany));
    // German swaps only the decimal separator: no grouping is added to 1234567,5, and whole
    // numbers are unchanged.
    EXPECT_EQ(GetPairText(object->find(u"fraction")), QStringLiteral("2,5"));
    EXPECT_EQ(GetPairText(object->find(u"grouped")), QStringLiteral("1234567,5"));
    EXPECT_EQ(GetPairText(object->find(u"tiny")), QStringLiteral("1,5e-07"));
    EXPECT_EQ(GetPairText(object->find(u"whole14")), QStringLiteral("12345678901234"));
}

// An exponent on a long integer, or a value too large for 64 bits, is reported as an invalid
// integer. Exponents beyond the double range are reported as an invalid floating point value. Each
// message quotes the original number text.
TEST(GetPairText, RaisesConversionErrorsForNumbersItCannotRead) {
    const struct {
        QString number;
        QString message;
    } cases[] = {
        {QStringLiteral("123456789012e5"), QStringLiteral("'123456789012e5' is not a valid integer value")},
        {QStringLiteral("99999999999999999999"),
         QStringLiteral("'99999999999999999999' is not a valid integer value")},
        {QStringLiteral("1e400"), QStringLiteral("'1e400' is not a valid floating point value")},
        {QStringLiteral("-1.5e999"), QStringLiteral("'-1.5e999' is not a valid floating point value")},
    };
    for (const auto& c : cases) {
        const auto object = ParseJson(QStringLiteral("{\"n\":%1}").arg(c.number));
        ASSERT_TRUE(object);
        try {
            GetPairText(object->find(u"n"));
            // Reached only when GetPairText returns normally. An exception other than Error
            // escapes and fails the test.
            ADD_FAILURE() << "no error for " << c.number.toStdString();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// ---- Typed access ----

TEST(TryGetJson, AnswersOnlyForTheAskedKindAndReturnsTheSameValue) {
    const auto root = ParseJson(QStringLiteral(R"({"o":{},"a":[],"s":"x","n":null})"));
    // Returns a raw pointer into root's tree, so root must stay alive while these pointers are
    // used.
    const auto valueOf = [&root](const char16_t* name) { return root->find(name)->value.get(); };
    // Out-parameter. The checks below compare addresses, proving the same node comes back, not a
    // copy.
    const JsonValue* seen = nullptr;
    EXPECT_TRUE(TryGetJsonObject(valueOf(u"o"), seen));
    EXPECT_EQ(seen, valueOf(u"o"));
    EXPECT_TRUE(TryGetJsonArray(valueOf(u"a"), seen));
    EXPECT_EQ(seen, valueOf(u"a"));
    for (const char16_t* other : {u"a", u"s", u"n"})
        EXPECT_FALSE(TryGetJsonObject(valueOf(other), seen));
    for (const char16_t* other : {u"o", u"s", u"n"})
        EXPECT_FALSE(TryGetJsonArray(valueOf(other), seen));
    // A null input is refused rather than dereferenced.
    EXPECT_FALSE(TryGetJsonObject(nullptr, seen));
    EXPECT_FALSE(TryGetJsonArray(nullptr, seen));
}

// ---- Time stamps ----

// POSIX zone rules rather than zone names, so the tests need no time-zone database.
constexpr const char* Seoul = "KST-9";
// UTC+1. Summer time runs from the last Sunday of March to the last Sunday of October, ending at
// 03:00 local time.
constexpr const char* Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// UTC-5. Daylight time runs from the second Sunday of March to the first Sunday of November.
constexpr const char* NewYork = "EST5EDT,M3.2.0,M11.1.0";

class HostZone : public ::testing::Test {
protected:
    // Unsets TZ when it was absent before, because an empty TZ is not the same as an unset one.
    void TearDown() override {
        if (m_hadZone)
            qputenv("TZ", m_savedZone);
        else
            qunsetenv("TZ");
        tzset();
    }

    void useZone(const char* rules) {
        qputenv("TZ", rules);
        tzset();
    }

    // The wall-clock reading is interpreted under whatever zone is in force when the value is
    // later converted.
    static QDateTime local(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
    }

private:
    // Member initializers run when the fixture is built, before the test body and any useZone
    // call.
    bool m_hadZone = qEnvironmentVariableIsSet("TZ");
    QByteArray m_savedZone = qgetenv("TZ");
};

TEST_F(HostZone, LocalTimeFollowsTheZoneSetAtRunTime) {
    useZone(Seoul);
    EXPECT_EQ(local(2019, 8, 20, 10, 0).offsetFromUtc(), 9 * 3600);
    useZone(NewYork);
    // August falls in daylight time (-4 h). January is standard time (-5 h).
    EXPECT_EQ(local(2019, 8, 20, 10, 0).offsetFromUtc(), -4 * 3600);
    EXPECT_EQ(local(2019, 1, 20, 10, 0).offsetFromUtc(), -5 * 3600);
}

TEST_F(HostZone, UtcTextToLocalReadsStamps) {
    useZone(Seoul);
    const struct {
        const char* stamp;
        QDateTime expected;
    } cases[] = {
        {"2019-08-20T01:02:03Z", local(2019, 8, 20, 10, 2, 3)},
        {"20190820T010203Z", local(2019, 8, 20, 10, 2, 3)},
        {"2019-08-20T01:02Z", local(2019, 8, 20, 10, 2, 0)},
        {"2019-08-20T01:02:03.500Z", local(2019, 8, 20, 10, 2, 0)}, // direct reading: not six digits
        {"2019-08-20T20:30:00Z", local(2019, 8, 21, 5, 30)},
        // the general reader: no Z, or too few time digits
        {"2019-08-20T10:00:00+09:00", local(2019, 8, 20, 10, 0)},
        {"2019-08-20T01:00:00-05:30", local(2019, 8, 20, 15, 30)},
        {"20190820T0100+0900", local(2019, 8, 20, 1, 0)},
        {"2019-08-20T01:02:03.5+00", local(2019, 8, 20, 10, 2, 3, 500)},
        {"2019-08-20T01:02:03,25", local(2019, 8, 20, 10, 2, 3, 250)},
        {"2019-08-20T01", local(2019, 8, 20, 10, 0)},
        {"2019-08-20T01Z", local(2019, 8, 20, 10, 0)},
        {"2019-08-20", local(2019, 8, 20, 9, 0)},
        {"20190820", local(2019, 8, 20, 9, 0)},
        {"2019-08-20T24:00:00+09:00", local(2019, 8, 21, 0, 0)},
        {"2016-12-31T23:59:60+00:00", local(2017, 1, 1, 9, 0)},
    };
    // Under Seoul (+9 h), 01:02:03Z gives 10:02:03, and 20:30Z rolls over to 05:30 the next day.
    // With -05:30, 01:00 is 06:30 UTC, which gives 15:30. A date alone is midnight UTC, which
    // gives 09:00. Leap second 23:59:60 rolls into 2017-01-01 00:00 UTC. A fractional .500Z keeps
    // neither seconds nor milliseconds.
    for (const auto& c : cases) {
        const QDateTime result = UtcTextToLocal(QString::fromLatin1(c.stamp));
        EXPECT_EQ(result, c.expected)
            << c.stamp << " gave " << result.toString(Qt::ISODateWithMs).toStdString();
        // The result is a local time even when the stamp named an offset.
        EXPECT_EQ(result.timeSpec(), Qt::LocalTime) << c.stamp;
    }
}

// Hour 24 is refused here with Z but accepted with +09:00, and Feb 29 is refused because 2019 is
// not a leap year. A non-digit field is reported by quoting only its two characters.
TEST_F(HostZone, UtcTextToLocalRaisesOnBadFieldsOfTheDirectReading) {
    useZone(Seoul);
    const struct {
        const char* stamp;
        const char* message;
    } cases[] = {
        {"2019-13-01T00:00:00Z", "'2019-13-01T00:00:00Z' is not a valid date and time"},
        {"2019-02-29T00:00:00Z", "'2019-02-29T00:00:00Z' is not a valid date and time"},
        {"2019-08-20T01:75:00Z", "'2019-08-20T01:75:00Z' is not a valid date and time"},
        {"2019-08-20T24:00:00Z", "'2019-08-20T24:00:00Z' is not a valid date and time"},
        {"0000-08-20T01:00:00Z", "'0000-08-20T01:00:00Z' is not a valid date and time"},
        {"2019-08-2xT01:02:03Z", "'2x' is not a valid integer value"},
        {"2019-08-20T01:0 :03Z", "'0 ' is not a valid integer value"},
        {"2019-08-20T01:02:0.Z", "'0.' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        try {
            UtcTextToLocal(QString::fromLatin1(c.stamp));
            ADD_FAILURE() << "no error for " << c.stamp;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(c.message));
        }
    }
}

TEST_F(HostZone, UtcTextToLocalFallsBackToNowWhenTheGeneralReadingFails) {
    useZone(Seoul);
    for (const char* stamp :
         {"", "no digits", "2019-13-01", "2019-08-20T10:5", "2019-08-20T25:00+09:00", "2019-08-20T10:00+9",
          "2019-08-20T10:00:00+09:00 ", "2019-0820", "T01:02:03Z"}) {
        // QDateTime compares instants, so a UTC bound works against a local result. The ±60 s
        // margin absorbs the call's duration.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const QDateTime result = UtcTextToLocal(QString::fromLatin1(stamp));
        EXPECT_GE(result, before.addSecs(-60)) << stamp;
        EXPECT_LE(result, QDateTime::currentDateTimeUtc().addSecs(60)) << stamp;
        EXPECT_EQ(result.timeSpec(), Qt::LocalTime) << stamp;
    }
}

struct ZoneCase {
    const char* zone;
    QDateTime local;
    const char* stamp;
};

// Takes the zone setter as a function because the fixture's useZone is protected and this is a
// free function.
void ExpectUtcTexts(const std::vector<ZoneCase>& cases, const std::function<void(const char*)>& useZone) {
    for (const ZoneCase& c : cases) {
        useZone(c.zone);
        // Rebuilt under the zone: a local date-time is only a wall-clock reading.
        const QDateTime wallClock(c.local.date(), c.local.time(), Qt::LocalTime);
        EXPECT_EQ(LocalToUtcText(wallClock), QString::fromLatin1(c.stamp)) << c.zone;
    }
}

TEST_F(HostZone, LocalToUtcTextUsesTheOffsetInForce) {
    // The local() values here are built before any zone is set, hence the rebuild in
    // ExpectUtcTexts. 05:06:07.999 in Seoul gives 20:06:07 the previous day, with the milliseconds
    // dropped. 01:59:59 in New York on 10 March is still standard time, so 5 h are added.
    ExpectUtcTexts({{Seoul, local(2019, 8, 20, 10, 0), "2019-08-20T01:00:00Z"},
                    {Seoul, local(2019, 1, 1, 5, 6, 7, 999), "2018-12-31T20:06:07Z"},
                    {Berlin, local(2019, 1, 15, 12, 0), "2019-01-15T11:00:00Z"},
                    {NewYork, local(2019, 3, 10, 1, 59, 59), "2019-03-10T06:59:59Z"}},
                   [this](const char* zone) { useZone(zone); });
}

TEST_F(HostZone, LocalToUtcTextFollowsDaylightSaving) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test body, so the cases below do not run on Windows.
    GTEST_SKIP()
        << "the Windows C runtime reads TZ without its change rules, so these zones cannot be set up";
#endif
    // Berlin in July is +2 h. New York at 03:00 on the switch day is already on daylight time (+4
    // h).
    ExpectUtcTexts({{Berlin, local(2019, 7, 1, 12, 0), "2019-07-01T10:00:00Z"},
                    {NewYork, local(2019, 3, 10, 3, 0), "2019-03-10T07:00:00Z"}},
                   [this](const char* zone) { useZone(zone); });
}

TEST_F(HostZone, LocalToUtcTextIgnoresTheLocale) {
    useZone(Seoul);
    LocaleGuard finnish(QLocale(QLocale::Finnish, QLocale::Finland));
    EXPECT_EQ(LocalToUtcText(local(2019, 8, 20, 10, 0)), QStringLiteral("2019-08-20T01:00:00Z"));
}

TEST_F(HostZone, StampsReadBackToTheSameLocalSecondAcrossDaylightSaving) {
    for (const char* zone : {Seoul, Berlin, NewYork}) {
        useZone(zone);
        // Every 53 minutes through a year: crosses both changes at varied minutes.
        for (QDateTime t = local(2019, 1, 1, 0, 0, 17, 450); t.date().year() == 2019;
             t = t.addSecs(53 * 60)) {
            const QString stamp = LocalToUtcText(t);
            // "YYYY-MM-DDTHH:MM:SSZ" is 20 characters long, with no fraction.
            ASSERT_EQ(stamp.size(), 20);
            const QDateTime back = UtcTextToLocal(stamp);
            // The stamp drops milliseconds, so the read-back value is 450 ms earlier. addSecs
            // keeps that 450 ms on every step.
            ASSERT_EQ(back, t.addMSecs(-450)) << zone << ' ' << stamp.toStdString();
            // Equality above compares instants. This also checks the wall-clock reading, including
            // the repeated hour at the autumn change.
            ASSERT_EQ(back.time().toString(), t.time().toString()) << zone;
        }
    }
}

} // namespace
