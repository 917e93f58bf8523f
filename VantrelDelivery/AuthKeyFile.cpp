/*
 * Returns the authentication key kept at a path. A readable file must hold exactly one key that
 * commons::IsAuthKey accepts. Otherwise a new key from commons::MakeAuthKey is written there,
 * followed by a newline. Read, validation and write failures all throw Error.
 */
#include "VantrelDelivery/AuthKeyFile.h"

#include "Commons/PassPhrases.h"
#include "platform/Error.h"
#include "platform/SecretFile.h"

namespace vantrel {

// A key is what the header's "다시생성" makes (commons::MakeAuthKey).
QString ObtainKey(const QString& path, const std::function<void(const QString&)>& warn) {
    using Status = platform::SecretFileRead::Status;
    const platform::SecretFileRead found = platform::ReadSecretFile(path);
    if (found.status == Status::failed)
        throw Error(QStringLiteral("Cannot read the key file %1: %2").arg(path, found.reason));
    if (found.status == Status::read) {
        // Trimming lets a file end with the newline this function writes, or with one an editor
        // adds.
        const QString key = QString::fromUtf8(found.bytes).trimmed();
        if (!commons::IsAuthKey(key))
            throw Error(
                QStringLiteral("The key file %1 does not hold one valid authentication key.").arg(path));
        // An exposed file is still used; `warn` only reports it.
        if (found.othersMayAccess)
            warn(platform::ExposedSecretFileWarning(path));
        return key;
    }
    const QString key = commons::MakeAuthKey();
    if (key.isEmpty())
        throw Error(QStringLiteral("Cannot make an authentication key."));
    QString reason;
    if (!platform::CreateSecretFile(path, key.toLatin1() + '\n', reason))
        throw Error(QStringLiteral("Cannot write the key file %1: %2").arg(path, reason));
    return key;
}

} // namespace vantrel
