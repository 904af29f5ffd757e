#ifndef QUV_CONTACT_H
#define QUV_CONTACT_H

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QSharedDataPointer>
#include <QString>

// A notification contact of an automation server: an e-mail address or an SMS number.
class Contact
{
public:
    enum Type { NoType = 0, Email = 1, Sms = 2 };
    class ContactData;

    Contact();
    Contact(const QString &contact, Type type);
    // "email" and "sms" (exact) give their types; any other name no type.
    Contact(const QString &contact, const QString &typeName);
    // Reads a "contact" element; a missing "type" attribute reads as e-mail.
    explicit Contact(const QDomElement &element);
    Contact(const Contact &other);
    Contact &operator=(const Contact &other);
    ~Contact();

    QString contact() const;
    Type type() const;

    void serialize(QDomDocument &doc, QDomElement &parent) const;

private:
    QSharedDataPointer<ContactData> d;
};

QDebug operator<<(QDebug debug, const Contact &contact);

#endif
