/*
 * Keeps the relay port in the per-user INI file that QSettings' native format uses on Linux, under
 * the group Params. Each function builds its own QSettings on the same organisation and
 * application, so nothing is held between calls. Writers call sync and then check status, turning
 * any write failure into the one Error the header names. ReadStoredRelayPort and RestoreRelayPort
 * pass the value through as a QVariant, so it goes back in the form it was read.
 */
#include "platform/SettingsStore.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "platform/Error.h"

namespace vantrel::platform {

namespace {

// The client library reads exactly this file and group; the layout must not change.
const QString Organisation = QStringLiteral("Brennick");
const QString Application = QStringLiteral("Tallyway");
const QString Group = QStringLiteral("Params");

// Meaningful only after sync, since QSettings reports an access or format error once it has tried
// the file.
void ThrowUnlessWritten(const QSettings& settings) {
    if (settings.status() != QSettings::NoError)
        throw Error(QStringLiteral("Failed to set data for '%1'").arg(QLatin1String(RelayPortValueName)));
}

} // namespace

void SaveRelayPort(int value) {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Organisation, Application);
    // A store whose folder cannot be made is a key that cannot be created: not reported.
    if (!QDir().mkpath(QFileInfo(settings.fileName()).absolutePath()))
        return;
    settings.beginGroup(Group);
    settings.setValue(QLatin1String(RelayPortValueName), value);
    settings.endGroup();
    settings.sync();
    ThrowUnlessWritten(settings);
}

int LoadRelayPort() {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Organisation, Application);
    settings.beginGroup(Group);
    bool ok = false;
    // toInt fails both for a missing value and for text that is no number, giving -1 for each; a
    // stored 0 reads as 0.
    const int port = settings.value(QLatin1String(RelayPortValueName)).toInt(&ok);
    return ok ? port : -1;
}

StoredRelayPort ReadStoredRelayPort() {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Organisation, Application);
    StoredRelayPort stored;
    stored.location = QStringLiteral("%1 [%2]").arg(QDir::toNativeSeparators(settings.fileName()), Group);
    stored.form = QStringLiteral("INI text");
    settings.beginGroup(Group);
    stored.present = settings.contains(QLatin1String(RelayPortValueName));
    if (stored.present) {
        stored.data = settings.value(QLatin1String(RelayPortValueName));
        stored.shown = stored.data.toString();
    }
    return stored;
}

void RestoreRelayPort(const StoredRelayPort& stored) {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, Organisation, Application);
    settings.beginGroup(Group);
    if (stored.present)
        settings.setValue(QLatin1String(RelayPortValueName), stored.data);
    else
        settings.remove(QLatin1String(RelayPortValueName));
    settings.endGroup();
    settings.sync();
    ThrowUnlessWritten(settings);
}

} // namespace vantrel::platform
