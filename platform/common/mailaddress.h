#ifndef QUV_MAILADDRESS_H
#define QUV_MAILADDRESS_H

#include <QList>
#include <QMetaType>
#include <QString>

class QObject;

// One mail address with its optional display name. A plain value: the parent argument of the
// constructors is accepted for the callers' convenience and not kept.
class MailAddress
{
public:
    explicit MailAddress(QObject *parent = nullptr);
    MailAddress(const QString &name, const QString &address, QObject *parent = nullptr);

    // Parses "Name <a@b>", "\"Name, Inc.\" <a@b>", "<a@b>", "a@b (Name)" and a bare "a@b".
    // Surrounding blanks are dropped; the display name loses its quotes and escapes.
    static MailAddress fromString(const QString &text);
    // A comma-separated list of such texts; commas inside quotes or angle brackets do not split.
    // Empty entries are dropped.
    static QList<MailAddress> listFromString(const QString &text);
    // The addresses' toString() forms joined by ", "; listFromString reads it back.
    static QString listToString(const QList<MailAddress> &addresses);

    QString name() const { return m_name; }
    QString address() const { return m_address; }
    void setName(const QString &name) { m_name = name; }
    void setAddress(const QString &address) { m_address = address; }

    bool isEmpty() const { return m_address.isEmpty(); }
    // A single addr-spec of at most 254 characters: an "@" with text on both sides, no blanks,
    // control characters, angle brackets, commas or quotes. Anything else could not be put into an SMTP command safely.
    bool isValid() const;

    // "Name <a@b>" (the name quoted when it holds specials), or the bare address without a name.
    // fromString reads it back.
    QString toString() const;

    bool operator==(const MailAddress &other) const;
    bool operator!=(const MailAddress &other) const { return !(*this == other); }

private:
    QString m_name;
    QString m_address;
};

Q_DECLARE_METATYPE(MailAddress)

#endif
