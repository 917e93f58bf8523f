// The unattended run's inputs: the page list and the key file.

#include <optional>
#include <vector>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "VantrelDelivery/Headless.h"

using namespace vantrel;

namespace {

struct PageListCase {
    const char* name;
    const char* text;
    std::optional<std::vector<int>> pages;
};

class PageList : public testing::TestWithParam<PageListCase> {};

TEST_P(PageList, Parses) {
    EXPECT_EQ(ParsePageList(QString::fromUtf8(GetParam().text)), GetParam().pages);
}

INSTANTIATE_TEST_SUITE_P(
    Headless, PageList,
    testing::Values(PageListCase{"All", "1-9", std::vector{1, 2, 3, 4, 5, 6, 7, 8, 9}},
                    PageListCase{"RangeAndOne", "1-4,9", std::vector{1, 2, 3, 4, 9}},
                    PageListCase{"SpacesRepeatsAndDisorder", " 9, 2 - 3 ,2", std::vector{2, 3, 9}},
                    PageListCase{"One", "5", std::vector{5}}, PageListCase{"StartPage", "0-3", std::nullopt},
                    PageListCase{"ReportPage", "10", std::nullopt},
                    PageListCase{"Backwards", "4-2", std::nullopt}, PageListCase{"Empty", "", std::nullopt},
                    PageListCase{"EmptyItem", "1,,2", std::nullopt},
                    PageListCase{"Word", "all", std::nullopt}, PageListCase{"OpenRange", "3-", std::nullopt}),
    [](const testing::TestParamInfo<PageListCase>& info) { return std::string(info.param.name); });

// A key made by the header's button: a GUID's first 18 characters, sealed.
QString MakeKey(const QString& guidStart) {
    return commons::EncryptText(guidStart, commons::AuthKeyPhrase());
}

void WriteText(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class KeyFile : public testing::Test {
protected:
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("relay.key"));
};

TEST_F(KeyFile, MissingFileGetsAFreshKeyReadableByItsOwnerOnly) {
    const QString key = ObtainKey(path);
    const QString opened = commons::DecryptText(key, commons::AuthKeyPhrase());
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}$")).match(opened).hasMatch())
        << opened.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromLatin1(file.readAll()).trimmed(), key);
#ifndef _WIN32
    EXPECT_EQ(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
    // A second run takes the same key, so a partner given the file once keeps working.
    EXPECT_EQ(ObtainKey(path), key);
}

TEST_F(KeyFile, ExistingKeyIsTakenWithItsLineEnd) {
    const QString key = MakeKey(QStringLiteral("0A1B2C3D-4E5F-6071"));
    WriteText(path, key.toLatin1() + "\r\n");
    EXPECT_EQ(ObtainKey(path), key);
}

TEST_F(KeyFile, AnythingButOneKeyIsRefused) {
    const QString key = MakeKey(QStringLiteral("0A1B2C3D-4E5F-6071"));
    const QByteArray cases[] = {
        "",
        "not a key",
        key.toLatin1().left(40),
        key.toLatin1() + "\n" + key.toLatin1(),
        commons::EncryptText(QStringLiteral("0A1B2C3D-4E5F-6071"), QStringLiteral("another phrase"))
            .toLatin1(),
        MakeKey(QStringLiteral("hello, this is 18c")).toLatin1(),
    };
    for (const QByteArray& text : cases) {
        WriteText(path, text);
        EXPECT_THROW(ObtainKey(path), Error) << text.toStdString();
    }
}

} // namespace
