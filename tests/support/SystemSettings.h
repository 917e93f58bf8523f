#pragma once

namespace vantrel::test {

// Gives the test process settings of its own where the system keeps them beside the environment's
// folders. Windows: the registry, which every test process in the Wine prefix shares; the window
// publishes its port there and the test partner reads it back, so parallel tests would meet.
void IsolateSystemSettings();

} // namespace vantrel::test
