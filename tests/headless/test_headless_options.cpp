// The unattended run's inputs: the page list and the key file.

#include <future>
#include <optional>
#include <vector>

#ifndef _WIN32
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "VantrelDelivery/AuthKeyFile.h"
#include "VantrelDelivery/Headless.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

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
                    PageListCase{"Word", "all", std::nullopt}, PageListCase{"OpenRange", "3-", std::nullopt},
                    PageListCase{"LeadingZero", "01", std::nullopt},
                    PageListCase{"RangePastTheReport", "8-12", std::nullopt},
                    PageListCase{"NumberBeyondInt", "99999999999", std::nullopt},
                    PageListCase{"RangeFromBeyondInt", "99999999999-3", std::nullopt},
                    PageListCase{"RangeToBeyondInt", "3-99999999999", std::nullopt}),
    [](const testing::TestParamInfo<PageListCase>& info) { return std::string(info.param.name); });

// The default of --pages: every page a run certifies, however many the wizard has.
TEST(Headless, AllPagesListIsEveryCertifiedPage) {
    std::vector<int> numbers;
    for (const TPageIndex page : TfrmVantrelDeliveryMain::certifiedPages())
        numbers.push_back(PageNumber(page));
    EXPECT_EQ(ParsePageList(AllPagesList()), numbers);
    EXPECT_EQ(AllPagesList(), QStringLiteral("1-9"));
}

// A key made by the header's button: a GUID's first 18 characters, sealed.
QString MakeKey(const QString& guidStart) {
    return commons::EncryptText(guidStart, commons::AuthKeyPhrase());
}

void WriteText(const QString& path, const QByteArray& bytes,
               QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate, permissions));
    ASSERT_TRUE(file.setPermissions(permissions));
    file.write(bytes);
}

class KeyFile : public testing::Test {
protected:
    // The key, with the warnings it gave.
    QString obtain() {
        return ObtainKey(path, [this](const QString& line) { warnings << line; });
    }

    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("relay.key"));
    QStringList warnings;
};

TEST_F(KeyFile, MissingFileGetsAFreshKeyReadableByItsOwnerOnly) {
    const QString key = obtain();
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
    EXPECT_EQ(obtain(), key);
    EXPECT_TRUE(warnings.isEmpty());
}

TEST_F(KeyFile, ExistingKeyIsTakenWithItsLineEnd) {
    const QString key = MakeKey(QStringLiteral("0A1B2C3D-4E5F-6071"));
    WriteText(path, key.toLatin1() + "\r\n");
    EXPECT_EQ(obtain(), key);
    EXPECT_TRUE(warnings.isEmpty());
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
        EXPECT_THROW(obtain(), Error) << text.toStdString();
    }
}

// Still used, for a run must not stop over it, but the user hears once that others can take the key.
TEST_F(KeyFile, KeyOthersMayReadIsUsedWithOneWarning) {
    const QString key = MakeKey(QStringLiteral("0A1B2C3D-4E5F-6071"));
    WriteText(path, key.toLatin1() + "\n",
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                  QFileDevice::ReadOther);
    EXPECT_EQ(obtain(), key);
#ifdef _WIN32
    EXPECT_TRUE(warnings.isEmpty());
#else
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(path)) << warnings[0].toStdString();
    EXPECT_FALSE(warnings[0].contains(u'\n'));
    EXPECT_FALSE(warnings[0].contains(key.left(8))) << warnings[0].toStdString();
#endif
}

#ifndef _WIN32
// A FIFO at the key's path would hold the run before it starts, until some writer came; a device or a
// folder is no key file either. The watchdog lets a blocked read go, so the test fails instead of hanging.
TEST_F(KeyFile, PathThatIsNoRegularFileIsRefusedAtOnce) {
    const QByteArray fifo = QFile::encodeName(path);
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    for (const QString& special : {path, QStringLiteral("/dev/zero"), folder.path()}) {
        SCOPED_TRACE(special.toStdString());
        auto refused = std::async(std::launch::async, [special] {
            try {
                ObtainKey(special, [](const QString&) {});
            } catch (const Error& error) {
                return error.message();
            }
            return QString();
        });
        if (refused.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ::close(::open(fifo.constData(), O_WRONLY | O_NONBLOCK));
            FAIL() << "the key file's read waited";
        }
        const QString message = refused.get();
        EXPECT_TRUE(message.contains(QStringLiteral("not a regular file"))) << message.toStdString();
    }
}

// Limits what this process may write to a file while it lives; a write past it fails with EFBIG.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedSignal);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_savedSignal)(int) = nullptr;
};

// A key file cut short by a full disk would be refused by every later run until someone removed it.
TEST_F(KeyFile, KeyFileThatCannotBeWrittenWholeIsRemoved) {
    {
        const ScopedFileSizeLimit limit(8);
        EXPECT_THROW(obtain(), Error);
    }
    EXPECT_FALSE(QFile::exists(path));
    const QString key = obtain();
    EXPECT_FALSE(key.isEmpty());
}
#endif

} // namespace
