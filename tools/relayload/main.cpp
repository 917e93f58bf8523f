// relayload: a load run against the real listener on 127.0.0.1. Starts its own client side as a second
// process, runs every scenario once within fixed bounds, prints the figures and stops by itself.
//   relayload              the whole run
// Exit status 0 when every goal held, 1 when one did not, 2 when the run itself failed.

#include <cstdlib>
#include <cstring>

#include "tools/relayload/LoadRun.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], vantrel::load::ClientsOption) == 0)
        return vantrel::load::RunClientSide(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)));
    if (argc != 1)
        return 2;
    return vantrel::load::RunListenerSide();
}
