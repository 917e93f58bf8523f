#pragma once

namespace vantrel {

// relayline: seals a text into one relay line, or opens one, from the command line. Its own program on
// Linux; on Windows vantrel-partner.exe runs it when started under the name relayline (see
// launcher_win.cpp), so that the download carries Qt Core and OpenSSL once for both tools.
int RunRelayline(int argc, char** argv);

} // namespace vantrel
