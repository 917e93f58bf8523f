#pragma once

#include <mutex>
#include <set>

#include <QString>
#include <QStringList>

namespace vantrel::commons {

// "…" and the last four hexadecimal digits of a sign key: enough to tell two keys apart in a log.
QString MaskSignKey(const QString& signKey);

// What stands in the place of an authentication key wherever one shows up.
extern const QString AuthKeyShown;

// Every secret this run handed out or was given: each sign key issued, each authentication key shown.
// A partner may echo any of them in any field, long after the key was replaced, so masking knows them
// all, not only the current ones. Safe to use from any thread.
class KnownSecrets {
public:
    void addSignKey(const QString& signKey);
    void addAuthKey(const QString& authKey);

    // `text` with every known sign key (with or without its braces, in any letter case) as MaskSignKey
    // shows it, and every known authentication key (in any letter case) as AuthKeyShown.
    QString mask(QString text) const;

private:
    mutable std::mutex m_mutex;
    std::set<QString> m_signKeys; // the 36 characters inside the braces, upper case
    QStringList m_authKeys;
};

// `text` made fit for any output as one line: unpaired surrogates become U+FFFD, and control,
// bidirectional-formatting and line-separating characters, and noncharacters, become visible \uXXXX
// escapes. In JSON text those escapes read back as the characters they stand for.
QString EscapeUnsafeCharacters(const QString& text);

} // namespace vantrel::commons
