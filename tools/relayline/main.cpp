/*
 * Hands the process's arguments to vantrel::RunRelayline and returns its result as the exit
 * status.
 */
#include "tools/relayline/Relayline.h"

int main(int argc, char** argv) {
    return vantrel::RunRelayline(argc, argv);
}
