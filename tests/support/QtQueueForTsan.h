#pragma once

namespace vantrel::test {

// Under ThreadSanitizer, shows it the ordering Qt's event queues give: what a thread wrote before
// posting to another thread happens before that thread's delivery. Nothing elsewhere. Called by the
// test mains.
void ShowQtsQueuesToThreadSanitizer();

} // namespace vantrel::test
