#include "VantrelDelivery/AuthKeyFile.h"

#include <optional>

#include <QRegularExpression>

#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "platform/SecretFile.h"
#include "platform/SystemServices.h"

namespace vantrel {

namespace {

bool IsValidKey(const QString& key) {
    static const QRegularExpression guidStart(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}$"));
    try {
        return guidStart.match(commons::DecryptText(key, commons::AuthKeyPhrase())).hasMatch();
    } catch (const Error&) {
        return false;
    }
}

} // namespace

// A key is what the header's "다시생성" makes: the first 18 characters of a GUID, sealed.
QString ObtainKey(const QString& path, const std::function<void(const QString&)>& warn) {
    using Status = platform::SecretFileRead::Status;
    const platform::SecretFileRead found = platform::ReadSecretFile(path);
    if (found.status == Status::failed)
        throw Error(QStringLiteral("Cannot read the key file %1: %2").arg(path, found.reason));
    if (found.status == Status::read) {
        const QString key = QString::fromUtf8(found.bytes).trimmed();
        if (!IsValidKey(key))
            throw Error(
                QStringLiteral("The key file %1 does not hold one valid authentication key.").arg(path));
        if (found.othersMayAccess)
            warn(platform::ExposedSecretFileWarning(path));
        return key;
    }
    const std::optional<QString> guid = platform::CreateGuidText();
    const QString key = guid ? commons::EncryptText(guid->mid(1, 18), commons::AuthKeyPhrase()) : QString();
    if (key.isEmpty())
        throw Error(QStringLiteral("Cannot make an authentication key."));
    QString reason;
    if (!platform::CreateSecretFile(path, key.toLatin1() + '\n', reason))
        throw Error(QStringLiteral("Cannot write the key file %1: %2").arg(path, reason));
    return key;
}

} // namespace vantrel
