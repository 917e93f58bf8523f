#pragma once

#include <exception>

#include <QByteArray>
#include <QString>

namespace vantrel {

// The one error type of the program. Its message is the text shown to the operator in an error box,
// or the reason a connection ends; it is never a secret.
class Error : public std::exception {
public:
    explicit Error(QString message)
        : m_message(std::move(message))
        , m_utf8(m_message.toUtf8()) {}
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

} // namespace vantrel
