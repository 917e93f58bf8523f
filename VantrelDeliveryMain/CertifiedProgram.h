#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QString>

namespace vantrel {

// The program at the other end of one connection, as this machine names it rather than as the partner
// says. A reviewer reads from it which build passed. Every text in it went through the seam for partner
// text: a file name and a version resource are the partner's to choose.
struct CertifiedProgram {
    int connection = 0;
    std::optional<std::int64_t> pid;
    QString path;
    QString productName;
    QString productVersion;
    QString sha256;  // of the executable's bytes, lower-case hexadecimal
    QString unknown; // why the program could not be named or read; empty when it was
    // The "exeFileName" of the handshake accepted on this connection, as the partner sent it; empty
    // before one was.
    QString reportedName;
    bool signedIn = false; // a handshake was accepted on this connection

    // The partner named its program, and the name is not the executable's file name. A partner may
    // send a bare name or a whole path; only the file name is compared, and on Windows without regard
    // to letter case.
    bool nameDiffers() const;
    // One line for the operator: what the program is, or why it is not known.
    QString describe() const;
};

// What a report names as the certified program: the signed-in connections' programs, each build once
// (the same executable reconnecting is one program), in the order they first signed in.
std::vector<CertifiedProgram> DistinctCertifiedPrograms(const std::vector<CertifiedProgram>& programs);

// One fact of a certified program as every output names it: `key` in the JSON report and the JUnit
// properties, `label` in the evidence report. A value is empty where the fact is not known.
struct CertifiedProgramField {
    const char* key;
    const char* label;
    QString (*value)(const CertifiedProgram& program);
};
const std::vector<CertifiedProgramField>& CertifiedProgramFields();

// Asks the system which process holds the client's end of a connection accepted on `listeningPort`
// from `clientPort`, and reads its executable. Blocks for as long as hashing the file takes; call it
// off the connection's and the window's threads. Never throws: what it cannot learn goes into
// `unknown`. The texts are raw: the caller passes them through the seam. Stops hashing once `cancelled`
// says so.
CertifiedProgram IdentifyClient(std::uint16_t listeningPort, std::uint16_t clientPort,
                                const std::function<bool()>& cancelled = {});

} // namespace vantrel
