/*
 * Keeps a contact's text and type in an implicitly shared block and converts them between XML and
 * memory. The constructors that take a type name or an element delegate to the one that takes a
 * Type, with typeFromName as the single place where names become types.
 */
#include "contact.h"

#include "addchild.h"

class Contact::ContactData : public QSharedData
{
public:
    QString contact;
    Contact::Type type = Contact::NoType;
};

namespace {

Contact::Type typeFromName(const QString &name)
{
    if (name == QLatin1String("email"))
        return Contact::Email;
    if (name == QLatin1String("sms"))
        return Contact::Sms;
    return Contact::NoType;
}

} // namespace

Contact::Contact()
    : d(new ContactData)
{
}

Contact::Contact(const QString &contact, Type type)
    : d(new ContactData)
{
    d->contact = contact;
    d->type = type;
}

Contact::Contact(const QString &contact, const QString &typeName)
    : Contact(contact, typeFromName(typeName))
{
}

// The text is taken untrimmed. The e-mail default covers only an absent attribute: type="fax"
// reaches typeFromName and gives NoType.
Contact::Contact(const QDomElement &element)
    : Contact(element.text(), typeFromName(element.attribute(QStringLiteral("type"), QStringLiteral("email"))))
{
}

// Defaulted here because QSharedDataPointer needs the complete ContactData to copy and release it.
Contact::Contact(const Contact &other) = default;
Contact &Contact::operator=(const Contact &other) = default;
Contact::~Contact() = default;

QString Contact::contact() const
{
    return d->contact;
}

Contact::Type Contact::type() const
{
    return d->type;
}

void Contact::serialize(QDomDocument &doc, QDomElement &parent) const
{
    QDomElement element = addChild(doc, parent, QStringLiteral("contact"), d->contact);
    if (d->type == Email)
        element.setAttribute(QStringLiteral("type"), QStringLiteral("email"));
    else if (d->type == Sms)
        element.setAttribute(QStringLiteral("type"), QStringLiteral("sms"));
}

QDebug operator<<(QDebug debug, const Contact &contact)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "Contact(" << int(contact.type()) << "," << contact.contact() << ")";
    return debug;
}
