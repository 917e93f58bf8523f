/*
 * Names the program behind an accepted connection from the system's own records rather than from
 * the partner's word, and turns that knowledge into report text. IdentifyClient finds the client's
 * socket by port, reads the executable's version and SHA-256, and writes into `unknown` whatever
 * it cannot learn. DistinctCertifiedPrograms reduces many signed-in connections to one entry per
 * build, and CertifiedProgramFields fixes the order, keys and labels every output uses for a
 * program's facts.
 */
#include "VantrelDeliveryMain/CertifiedProgram.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ranges>
#include <vector>

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QStringList>

#include "platform/Error.h"
#include "platform/PortOwner.h"

namespace vantrel {

namespace {

// Takes the text after the last slash or backslash, so Windows and POSIX paths both work. With no
// separator, lastIndexOf gives -1 and the whole text is kept.
QString FileName(const QString& path) {
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(slash + 1);
}

// A plain stream rather than a QFile: a QFile is a QObject, which would make the lookup's thread one of
// Qt's, and on Windows Qt's clean-up of such a thread can run into the program's end.
QString Sha256Of(const QString& image, const std::function<bool()>& cancelled) {
    // Converting through UTF-16 keeps non-ASCII paths intact on Windows. A file that cannot be
    // opened yields an empty result, which the caller reports as an unreadable executable.
    std::ifstream file(std::filesystem::path(image.toStdU16String()), std::ios::binary);
    if (!file)
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // In pieces, so that a lookup still hashing a large file ends soon after it is cancelled.
    std::vector<char> piece(1 << 20);
    // An empty file still goes round once: the read hits end of file with gcount 0, so the hash of
    // zero bytes is returned.
    while (file) {
        if (cancelled && cancelled())
            return {};
        file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // gcount counts only the bytes actually read, so a short last piece adds no stale bytes
        // from the buffer.
        hash.addData(QByteArrayView(piece.data(), static_cast<qsizetype>(file.gcount())));
    }
    // The loop also stops on a read error; only a stop at end of file counts as a complete hash.
    return file.eof() ? QString::fromLatin1(hash.result().toHex()) : QString();
}

// Gives the operator's reason for each gap; None gives an empty text, which the caller replaces
// with its own reason.
QString WhyUnnamed(platform::OwnerGap gap) {
    switch (gap) {
    case platform::OwnerGap::NotVisible:
        return QStringLiteral(
            "이 사용자에게 보이지 않는 프로세스입니다(다른 사용자의 프로그램일 수 있습니다).");
    case platform::OwnerGap::NoAccess:
        return QStringLiteral("프로세스는 찾았으나 실행 파일을 볼 권한이 없습니다.");
    case platform::OwnerGap::SystemProcess:
        // The %1 placeholder is filled with the process ID by IdentifyClient; the other texts take
        // no argument.
        return QStringLiteral("시스템이 프로세스를 알려 주지 않습니다(프로세스 ID %1).");
    case platform::OwnerGap::None:
        break;
    }
    return {};
}

} // namespace

bool CertifiedProgram::nameDiffers() const {
    // When either name is missing there is nothing to compare, and the result counts as no
    // mismatch.
    if (reportedName.isEmpty() || path.isEmpty())
        return false;
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity Case = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity Case = Qt::CaseSensitive;
#endif
    // Example: a reported "C:\\pos\\Order.EXE" against a path ending in "order.exe" matches on
    // Windows but differs elsewhere.
    return FileName(reportedName).compare(FileName(path), Case) != 0;
}

QString CertifiedProgram::describe() const {
    if (path.isEmpty())
        return QStringLiteral("프로그램 알 수 없음: %1").arg(unknown);
    QString line = QStringLiteral("프로그램 %1").arg(path);
    // Joins name and version with a space and trims, so a single one shows without a stray space,
    // as in " (1.2)".
    if (!productName.isEmpty() || !productVersion.isEmpty())
        line += QStringLiteral(" (%1)").arg(QStringList{productName, productVersion}.join(u' ').trimmed());
    if (!sha256.isEmpty())
        line += QStringLiteral(", SHA-256 %1").arg(sha256);
    if (!unknown.isEmpty())
        line += QStringLiteral(", %1").arg(unknown);
    if (nameDiffers())
        line += QStringLiteral(", 파트너가 알린 이름 %1과 다름").arg(reportedName);
    return line;
}

std::vector<CertifiedProgram> DistinctCertifiedPrograms(const std::vector<CertifiedProgram>& programs) {
    std::vector<CertifiedProgram> distinct;
    // Connections without an accepted handshake are skipped entirely.
    for (const CertifiedProgram& program : programs | std::views::filter(&CertifiedProgram::signedIn)) {
        // Two entries are one build when path, hash, version, reported name and reason match;
        // connection number, process ID and product name are not compared, so a reconnect under a
        // new process ID is not listed again.
        const auto same = [&](const CertifiedProgram& known) {
            return known.path == program.path && known.sha256 == program.sha256 &&
                   known.productVersion == program.productVersion &&
                   known.reportedName == program.reportedName && known.unknown == program.unknown;
        };
        // The first occurrence is kept, so the output follows the order of the input.
        if (std::ranges::none_of(distinct, same))
            distinct.push_back(program);
    }
    return distinct;
}

const std::vector<CertifiedProgramField>& CertifiedProgramFields() {
    // Built once on first call and shared by every later call. The order here is the order facts
    // appear in each output, and the keys are the names used in JSON and JUnit.
    static const std::vector<CertifiedProgramField> fields{
        {"connection", "처음 인증한 연결",
         [](const CertifiedProgram& p) { return QStringLiteral("#%1").arg(p.connection); }},
        {"path", "실행 파일", [](const CertifiedProgram& p) { return p.path; }},
        {"productName", "제품 이름", [](const CertifiedProgram& p) { return p.productName; }},
        {"productVersion", "제품 버전", [](const CertifiedProgram& p) { return p.productVersion; }},
        {"sha256", "SHA-256", [](const CertifiedProgram& p) { return p.sha256; }},
        {"processId", "프로세스 ID",
         [](const CertifiedProgram& p) { return p.pid ? QString::number(*p.pid) : QString(); }},
        {"reportedExeFileName", "파트너가 알린 이름 (exeFileName)",
         [](const CertifiedProgram& p) { return p.reportedName; }},
        {"nameMismatch", "이름 불일치",
         [](const CertifiedProgram& p) {
             return p.nameDiffers() ? QStringLiteral("파트너가 알린 이름이 실행 파일 이름과 다릅니다")
                                    : QString();
         }},
        {"unknown", "알 수 없는 까닭", [](const CertifiedProgram& p) { return p.unknown; }},
    };
    return fields;
}

CertifiedProgram IdentifyClient(std::uint16_t listeningPort, std::uint16_t clientPort,
                                const std::function<bool()>& cancelled) {
    CertifiedProgram program;
    // A zero client port means the system did not give the peer's port, so no socket lookup is
    // attempted.
    if (clientPort == 0) {
        program.unknown = QStringLiteral("시스템이 연결의 상대 포트를 알려 주지 않습니다.");
        return program;
    }
    std::vector<platform::TcpSocketOwner> sockets;
    try {
        // Lists the sockets using the client's port; a read failure becomes the reason rather than
        // an exception, keeping the no-throw promise.
        sockets = platform::TcpPortOwners(clientPort);
    } catch (const Error& error) {
        program.unknown = QStringLiteral("TCP 연결 표를 읽지 못했습니다: %1").arg(error.message());
        return program;
    }
    // The client's end: its local port is the one we see, and its other end is our listener.
    const auto client = std::ranges::find_if(sockets, [&](const platform::TcpSocketOwner& socket) {
        // Both ends of a local connection can appear in the table; the client's end is the one
        // that is not listening and whose remote port is our listener.
        return !socket.listening && socket.remotePort == listeningPort;
    });
    if (client == sockets.end()) {
        program.unknown = QStringLiteral("연결이 이미 끝났거나 시스템의 연결 표에 없습니다.");
        return program;
    }
    // The process ID is kept even when the executable cannot be named, so the report can still
    // show which process it was.
    program.pid = client->pid;
    if (client->gap != platform::OwnerGap::None || client->executable.isEmpty()) {
        program.unknown = WhyUnnamed(client->gap);
        if (client->gap == platform::OwnerGap::SystemProcess)
            program.unknown = program.unknown.arg(client->pid.value_or(0));
        // A gap of None with an empty executable path leaves WhyUnnamed's text empty, so a general
        // reason is given instead.
        if (program.unknown.isEmpty())
            program.unknown = QStringLiteral("시스템이 실행 파일을 알려 주지 않습니다.");
        return program;
    }
    program.path = client->executable;
    const platform::ExecutableVersion version = platform::ReadExecutableVersion(client->executable);
    program.productName = version.productName;
    program.productVersion = version.productVersion;
    // The hash reads `image` while the path and version come from `executable`. A cancelled or
    // failed read leaves the hash empty and records the reason.
    program.sha256 = Sha256Of(client->image, cancelled);
    if (program.sha256.isEmpty())
        program.unknown = QStringLiteral("실행 파일을 읽지 못해 SHA-256을 알 수 없습니다.");
    return program;
}

} // namespace vantrel
