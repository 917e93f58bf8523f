#pragma once

#include <QString>

namespace vantrel::test {

// Where the sources are and where the build put the programs the tests start. They live in a file the
// build writes for the test-support library alone, so that no test's own source compiles differently
// with the folder of the clone, and the compiler cache shares every test between clones.
QString SampleDataFolder(); // VantrelDeliveryMain/ in the sources, with the sampleData.json that ships
QString ProgramPath();      // VantrelDelivery
QString PartnerPath();      // vantrel-partner
QString RelaylinePath();    // relayline

} // namespace vantrel::test
