#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "VantrelDeliveryMain/SelfTest.h"
#include "tests/support/TestPaths.h"

namespace vantrel::test {

// One line per check, in the table's order, each starting with its status; every line that is not OK
// says what to do.
inline void ExpectSelfTestLines(const QStringList& lines) {
    const QStringList statuses{QStringLiteral("OK"), QStringLiteral("경고"), QStringLiteral("실패")};
    ASSERT_EQ(lines.size(), SelfTestCheckNames().size()) << lines.join(u'\n').toStdString();
    for (const QString& line : lines) {
        SCOPED_TRACE(line.toStdString());
        const QString status = line.section(u' ', 0, 0);
        EXPECT_TRUE(statuses.contains(status));
        EXPECT_EQ(status != QLatin1String("OK"), line.contains(QStringLiteral(" → ")));
    }
}

// Where the checks look in the tests: the repository's sample data and a result folder of the test's.
struct SelfTestFolders {
    QTemporaryDir results;
    SelfTestPlaces places{test::SampleDataFolder(), results.path(), 0};
};

} // namespace vantrel::test
