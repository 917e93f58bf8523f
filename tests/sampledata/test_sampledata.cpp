/*
 * Tests the sample-data loader in three stages: DecodeSampleDataText turns raw file bytes into
 * text with CR LF line ends, TSampleData parses that text into menu and address lists, and
 * ReadSampleDataText finds and reads the file in a folder. The first two stages are checked mostly
 * with parameterized tables whose cases carry a name, which PrintTo and the instantiation lambdas
 * turn into readable test names. Small helpers build one-element JSON roots and capture the
 * message of a thrown Error. The last suite runs the shipped file through the whole chain and
 * checks that it holds complete, varied orders.
 */
#include <functional>
#include <ostream>
#include <set>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "VantrelDeliveryMain/SampleData.h"
#include "platform/Error.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPaths.h"

using namespace vantrel;

namespace {

// "서울" in the encodings the file may use, written out by hand (iconv -t CP949 / UTF-16BE).
const QString Seoul = QString::fromUtf8("\xEC\x84\x9C\xEC\x9A\xB8");
const QByteArray SeoulUtf8 = QByteArrayLiteral("\xEC\x84\x9C\xEC\x9A\xB8");
// The UTF-16 forms carry no mark of their own. The decode cases prepend the matching mark, so a
// pass shows that the mark alone picks the byte order.
const QByteArray SeoulUtf16Le = QByteArrayLiteral("\x1C\xC1\xB8\xC6");
const QByteArray SeoulUtf16Be = QByteArrayLiteral("\xC1\x1C\xC6\xB8");
// Used only with the "CP949" code set, so a pass shows that the no-mark path honours the code set
// it is given.
const QByteArray SeoulCp949 = QByteArrayLiteral("\xBC\xAD\xBF\xEF");

// Literals in this file are UTF-8 bytes. Converting them with fromUtf8 makes the expected QString
// match what the loader produces from UTF-8 input.
QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A root with one menu element holding `quantityPair` (a JSON pair text, or empty for none).
QString menuWithQuantity(const char* quantityPair) {
    // An empty C string adds no pair, which gives the "Missing" case. Otherwise a leading comma
    // joins the pair after the title, so `"quantity":3` becomes
    // {"menus":[{"title":"T","quantity":3}]}.
    const QString pair = *quantityPair ? QStringLiteral(",%1").arg(text(quantityPair)) : QString();
    return QStringLiteral(R"({"menus":[{"title":"T"%1}]})").arg(pair);
}

// A root with one address element holding `orderNoValue` as its order number.
QString addressWithOrderNo(const char* orderNoValue) {
    // The value is inserted unquoted, so "12345" becomes a JSON number; passing a quoted argument
    // would test a string instead.
    return QStringLiteral(R"({"addresses":[{"orderNo":%1}]})").arg(text(orderNoValue));
}

// Returns the message of an Error thrown by the action, or a fixed marker when nothing is thrown,
// so one EXPECT_EQ can check both outcomes. Exceptions of other types propagate and fail the test.
QString errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

// --- Decoding the file's bytes ---------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    QByteArray bytes;
    // Code set used only when the bytes begin with no byte order mark.
    QByteArray ansiCodeSet;
    QString expected;
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Printing just the name
// keeps failure output short and avoids dumping raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesTheTextWithCrLfLineEnds) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(DecodeSampleDataText(c.bytes, c.ansiCodeSet), c.expected);
}

// The code set "ISO-8859-1" in the mark cases would turn any mark left undetected into Latin letters.
INSTANTIATE_TEST_SUITE_P(
    ByteOrderMarks, DecodeTest,
    ::testing::Values(
        DecodeCase{"Utf8Mark", "\xEF\xBB\xBF" + SeoulUtf8, "ISO-8859-1", Seoul + "\r\n"},
        DecodeCase{"Utf16LeMark", "\xFF\xFE" + SeoulUtf16Le + QByteArray("\n\0", 2), "ISO-8859-1",
                   Seoul + "\r\n"},
        DecodeCase{"Utf16BeMark", "\xFE\xFF" + SeoulUtf16Be + QByteArray("\0\r", 2), "ISO-8859-1",
                   Seoul + "\r\n"},
        // Only the first mark is dropped; a second one is text (and later makes the JSON invalid).
        DecodeCase{"SecondUtf8MarkIsKept", "\xEF\xBB\xBF\xEF\xBB\xBFx", "ISO-8859-1",
                   QString(QChar(0xFEFF)) + "x\r\n"},
        DecodeCase{"NoMarkUsesTheAnsiCodeSet", SeoulCp949, "CP949", Seoul + "\r\n"},
        DecodeCase{"MarkOnly", "\xEF\xBB\xBF", "ISO-8859-1", ""}),
    [](const auto& info) { return info.param.name; });

// Every CR, LF or CR LF becomes one CR LF, and the last line always ends with CR LF, even if the
// input had none. A trailing break adds no extra line. For example, "a\n\rb" has LF then CR as two
// breaks and gives "a\r\n\r\nb\r\n".
INSTANTIATE_TEST_SUITE_P(
    LineEnds, DecodeTest,
    ::testing::Values(DecodeCase{"CrLf", "a\r\nb", "UTF-8", "a\r\nb\r\n"},
                      DecodeCase{"LoneCr", "a\rb", "UTF-8", "a\r\nb\r\n"},
                      DecodeCase{"LoneLf", "a\nb", "UTF-8", "a\r\nb\r\n"},
                      DecodeCase{"LfThenCrIsTwoBreaks", "a\n\rb", "UTF-8", "a\r\n\r\nb\r\n"},
                      DecodeCase{"TrailingCrLfAddsNoLine", "a\r\nb\r\n", "UTF-8", "a\r\nb\r\n"},
                      DecodeCase{"TrailingLoneLfAddsNoLine", "a\n", "UTF-8", "a\r\n"},
                      DecodeCase{"TrailingLoneCrAddsNoLine", "a\r", "UTF-8", "a\r\n"},
                      DecodeCase{"TrailingEmptyLineIsKept", "a\n\n", "UTF-8", "a\r\n\r\n"},
                      DecodeCase{"OnlyABreak", "\n", "UTF-8", "\r\n"}, DecodeCase{"Empty", "", "UTF-8", ""}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeSampleDataText, Utf8WithoutAMarkIsNotRecognisedInAnotherCodePage) {
    // Without a mark the UTF-8 bytes are read as CP949, which shows the decoder does not sniff the
    // content. On failure the message prints what was decoded.
    const QString decoded = DecodeSampleDataText(SeoulUtf8, "CP949");
    EXPECT_FALSE(decoded.contains(Seoul)) << decoded.toStdString();
}

// --- Building the lists ----------------------------------------------------------------------------

struct ListsCase {
    const char* name;
    const char* json;
    qsizetype menus;
    qsizetype addresses;
};

void PrintTo(const ListsCase& c, std::ostream* os) {
    *os << c.name;
}

class ListsTest : public ::testing::TestWithParam<ListsCase> {};

TEST_P(ListsTest, LeavesOutWhatItCannotUse) {
    const ListsCase& c = GetParam();
    const TSampleData data(text(c.json));
    EXPECT_EQ(data.MenuList().size(), c.menus);
    EXPECT_EQ(data.AddressList().size(), c.addresses);
}

// Any parse failure, such as trailing text, a second value or a root that is not an object, yields
// two empty lists rather than an error. A key whose value is not an array counts as absent. With
// duplicate keys the first occurrence wins, so "menus":[] followed by "menus":[{}] gives zero
// menus.
INSTANTIATE_TEST_SUITE_P(
    Roots, ListsTest,
    ::testing::Values(ListsCase{"Both", R"({"menus":[{},{}],"addresses":[{}]})", 2, 1},
                      ListsCase{"MenusEmpty", R"({"menus":[],"addresses":[{}]})", 0, 1},
                      ListsCase{"AddressesMissing", R"({"menus":[{},{}]})", 2, 0},
                      ListsCase{"MenusKeyMisspelt", R"({"Menus":[{}],"addresses":[{}]})", 0, 1},
                      ListsCase{"MenusNotAnArray", R"({"menus":{"title":"x"},"addresses":"x"})", 0, 0},
                      ListsCase{"FirstDuplicateKeyCounts", R"({"menus":[],"menus":[{}],"addresses":[{}]})", 0,
                                1},
                      ListsCase{"RootIsAnArray", R"([{"menus":[{}],"addresses":[{}]}])", 0, 0},
                      ListsCase{"TrailingText", R"({"menus":[{}],"addresses":[{}]} x)", 0, 0},
                      ListsCase{"SecondValue", R"({"menus":[{}]}{"addresses":[{}]})", 0, 0},
                      ListsCase{"WhitespaceAround", " \r\n{\"menus\":[{}],\"addresses\":[{}]}\r\n\t ", 1, 1},
                      ListsCase{"NotJson", "menus", 0, 0}, ListsCase{"Empty", "", 0, 0}),
    [](const auto& info) { return info.param.name; });

// Keys match case-sensitively: "Title" is ignored beside "title", and unknown keys such as "extra"
// are dropped. Coordinates stay text, exactly as written.
TEST(TSampleData, ReadsEveryFieldFromItsKey) {
    const TSampleData data(text(R"({"addresses":[{"orderNo":"A1","latitude":"37.5","longitude":"127.0",
        "addressJibun":"역삼동 1","addressRoad":"테헤란로 2","addressDetail":"3층","extra":"x"}],
        "menus":[{"title":"짜장면","quantity":2,"amount":14000,"paymentType":1,"Title":"x"}]})"));

    ASSERT_EQ(data.MenuList().size(), 1);
    const TMenu& menu = data.MenuList().at(0);
    EXPECT_EQ(menu.Title, text("짜장면"));
    EXPECT_EQ(menu.Quantity, 2);
    EXPECT_EQ(menu.Amount, 14000);
    EXPECT_EQ(menu.PaymentType, 1);

    ASSERT_EQ(data.AddressList().size(), 1);
    const TAddress& address = data.AddressList().at(0);
    EXPECT_EQ(address.OrderNo, "A1");
    EXPECT_EQ(address.Latitude, "37.5");
    EXPECT_EQ(address.Longitude, "127.0");
    EXPECT_EQ(address.AddressJibun, text("역삼동 1"));
    EXPECT_EQ(address.AddressRoad, text("테헤란로 2"));
    EXPECT_EQ(address.AddressDetail, text("3층"));
}

// Elements that are not objects (7, "x", null) are dropped without leaving gaps, so list indexes
// count only objects.
TEST(TSampleData, SkipsElementsThatAreNotObjectsAndKeepsTheOrder) {
    const TSampleData data(text(R"({"menus":[{"title":"first"},7,{"title":"third"}],
        "addresses":[{"orderNo":"1"},"x",null,{"orderNo":"2"}]})"));

    ASSERT_EQ(data.MenuList().size(), 2);
    EXPECT_EQ(data.MenuList().at(0).Title, "first");
    EXPECT_EQ(data.MenuList().at(1).Title, "third");
    ASSERT_EQ(data.AddressList().size(), 2);
    EXPECT_EQ(data.AddressList().at(0).OrderNo, "1");
    EXPECT_EQ(data.AddressList().at(1).OrderNo, "2");
}

// A null value or a missing key leaves that string field empty; the entry itself is still kept.
// With the repeated orderNo, the first value is the one kept.
TEST(TSampleData, KeepsAnEntryWithMissingAndDuplicateKeys) {
    const TSampleData data(text(
        R"({"addresses":[{"orderNo":"9","orderNo":"10","addressJibun":"역삼동 1","addressRoad":null}]})"));

    ASSERT_EQ(data.AddressList().size(), 1);
    const TAddress& address = data.AddressList().at(0);
    EXPECT_EQ(address.OrderNo, "9");
    EXPECT_EQ(address.AddressJibun, text("역삼동 1"));
    EXPECT_TRUE(address.AddressRoad.isEmpty());
    EXPECT_TRUE(address.AddressDetail.isEmpty());
}

struct IntegerCase {
    const char* name;
    const char* quantityPair;
    qint32 expected;
};

void PrintTo(const IntegerCase& c, std::ostream* os) {
    *os << c.name;
}

class IntegerFieldTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerFieldTest, IsAWholeNumberWithin32BitsOrZero) {
    const IntegerCase& c = GetParam();
    const TSampleData data(menuWithQuantity(c.quantityPair));
    ASSERT_EQ(data.MenuList().size(), 1);
    EXPECT_EQ(data.MenuList().at(0).Quantity, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Quantity, IntegerFieldTest,
    ::testing::Values(
        IntegerCase{"Number", R"("quantity":3)", 3}, IntegerCase{"StringOfDigits", R"("quantity":"3")", 3},
        IntegerCase{"Fraction", R"("quantity":2.5)", 0}, IntegerCase{"Letters", R"("quantity":"abc")", 0},
        IntegerCase{"Missing", "", 0}, IntegerCase{"Null", R"("quantity":null)", 0},
        IntegerCase{"True", R"("quantity":true)", 0}, IntegerCase{"WholeDouble", R"("quantity":2.0)", 2},
        IntegerCase{"Exponent", R"("quantity":1e3)", 1000}, IntegerCase{"Negative", R"("quantity":-7)", -7},
        IntegerCase{"Max", R"("quantity":2147483647)", 2147483647},
        IntegerCase{"Min", R"("quantity":-2147483648)", -2147483647 - 1},
        IntegerCase{"AboveMax", R"("quantity":2147483648)", 0},
        IntegerCase{"Beyond32Bits", R"("quantity":3000000000)", 0},
        IntegerCase{"Beyond32BitsAsLong", R"("quantity":123456789012)", 0},
        IntegerCase{"StringBeyond32Bits", R"("quantity":"3000000000")", 0}),
    [](const auto& info) { return info.param.name; });

// The number is read back as text because order numbers are stored as strings.
TEST(TSampleData, ANumericOrderNumberBecomesItsDigits) {
    const TSampleData data(addressWithOrderNo("12345"));
    ASSERT_EQ(data.AddressList().size(), 1);
    EXPECT_EQ(data.AddressList().at(0).OrderNo, "12345");
}

// Unlike quantity, which falls back to 0, an order number too large for 64 bits raises an Error
// with this message, so construction fails as a whole.
TEST(TSampleData, AWholeNumberBeyond64BitsEndsConstruction) {
    EXPECT_EQ(errorOf([] { TSampleData data(addressWithOrderNo("99999999999999999999")); }),
              "'99999999999999999999' is not a valid integer value");
}

// --- Reading the file ------------------------------------------------------------------------------

class ReadSampleDataTextTest : public ::testing::Test {
protected:
    // QTemporaryDir deletes the folder and its contents when the fixture is destroyed, so each
    // test starts without the file.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // The expected error quotes the path with native separators, so the comparison builds it the
    // same way.
    QString filePath() const { return QDir::toNativeSeparators(m_dir.filePath(SampleDataFileName)); }

    void writeFile(const QByteArray& bytes) const {
        QFile file(m_dir.filePath(SampleDataFileName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Comparing the written count catches a short write that would make later decode checks
        // misleading.
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QTemporaryDir m_dir;
};

TEST_F(ReadSampleDataTextTest, ReadsTheFileInTheFolder) {
    // A mark plus a trailing bare LF: the content read back has no mark and ends in CR LF.
    writeFile("\xEF\xBB\xBF{\"addresses\":[{\"addressJibun\":\"" + SeoulUtf8 + "\"}]}\n");

    const QString content = ReadSampleDataText(m_dir.path());
    EXPECT_EQ(content, "{\"addresses\":[{\"addressJibun\":\"" + Seoul + "\"}]}\r\n");
    const TSampleData data(content);
    ASSERT_EQ(data.AddressList().size(), 1);
    EXPECT_EQ(data.AddressList().at(0).AddressJibun, Seoul);
}

TEST_F(ReadSampleDataTextTest, AMissingFileNamesItsFullPathAndTheReason) {
    // Only the prefix is fixed. The reason after it comes from the system and varies by platform,
    // so the test only checks that something follows.
    const QString message = errorOf([this] { ReadSampleDataText(m_dir.path()); });
    const QString prefix = QStringLiteral("Cannot open file \"%1\". ").arg(filePath());
    EXPECT_TRUE(message.startsWith(prefix)) << message.toStdString();
    EXPECT_GT(message.size(), prefix.size()) << "no reason given";
}

TEST_F(ReadSampleDataTextTest, AFolderInItsPlaceCannotBeOpened) {
    // A directory with the file's name makes the open fail even though the path exists, and the
    // message takes the same form as for a missing file.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(SampleDataFileName));
    const QString message = errorOf([this] { ReadSampleDataText(m_dir.path()); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("Cannot open file \"%1\". ").arg(filePath())))
        << message.toStdString();
}

// --- The file shipped beside the program -----------------------------------------------------------

class ShippedSampleData : public ::testing::Test {
protected:
    static QString folder() { return test::SampleDataFolder(); }
};

// With a mark the file reads the same on every host, whatever its ANSI code page.
TEST_F(ShippedSampleData, StartsWithAUtf8Mark) {
    QFile file(QDir(folder()).filePath(SampleDataFileName));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.read(3), QByteArray("\xEF\xBB\xBF"));
}

TEST_F(ShippedSampleData, HoldsEnoughCompleteOrders) {
    const TSampleData data(ReadSampleDataText(folder()));

    // At least eight addresses are required, each with a unique non-empty order number,
    // coordinates within 0.2 degrees of the given centre, and non-empty address texts.
    ASSERT_GE(data.AddressList().size(), 8);
    std::set<QString> orderNumbers;
    for (const TAddress& address : data.AddressList()) {
        SCOPED_TRACE(address.OrderNo.toStdString());
        EXPECT_FALSE(address.OrderNo.isEmpty());
        EXPECT_TRUE(orderNumbers.insert(address.OrderNo).second) << "order number used twice";
        bool latitudeOk = false;
        bool longitudeOk = false;
        // The ok flags are checked after both parses, so text that does not convert is reported as
        // such, not only as a distance from the centre.
        EXPECT_NEAR(address.Latitude.toDouble(&latitudeOk), 37.55, 0.2);
        EXPECT_NEAR(address.Longitude.toDouble(&longitudeOk), 126.99, 0.2);
        EXPECT_TRUE(latitudeOk && longitudeOk);
        EXPECT_TRUE(address.AddressJibun.startsWith(text("서울특별시 ")));
        EXPECT_TRUE(address.AddressRoad.startsWith(text("서울특별시 ")));
        EXPECT_FALSE(address.AddressDetail.isEmpty());
    }

    ASSERT_GE(data.MenuList().size(), 3);
    std::set<qint32> paymentTypes;
    for (const TMenu& menu : data.MenuList()) {
        SCOPED_TRACE(menu.Title.toStdString());
        EXPECT_FALSE(menu.Title.isEmpty());
        EXPECT_GT(menu.Quantity, 0);
        EXPECT_GT(menu.Amount, 0);
        paymentTypes.insert(menu.PaymentType);
    }
    // The payment types must be exactly 0, 1 and 2, so the sample covers each type and includes no
    // others.
    EXPECT_EQ(paymentTypes, (std::set<qint32>{0, 1, 2}));
}
