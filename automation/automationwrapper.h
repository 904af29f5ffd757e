#ifndef QUV_AUTOMATIONWRAPPER_H
#define QUV_AUTOMATIONWRAPPER_H

#include "wrapperattachment.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSharedDataPointer>
#include <QString>
#include <QVariant>

#include <libxml/tree.h>

class AutomationWrapperData;

// The typed envelope of one exchanged message: a message type, typed named attributes, the
// document (XML or other bytes), attachments, referenced XML documents and nested wrappers, in
// the automation wrapper XML. Exported to the plug-ins of the program.
//
// What partners send is read without network access, without entity substitution and without
// external DTDs; a "file" attachment is read only from inside the folder of the wrapper's own
// file, and written only there.
class AutomationWrapper
{
public:
    enum WrapperType {
        Undefined = 0,
        Document = 1,
        ResponseStatus = 2,
        Rejection = 3,
        Cancellation = 4,
        Liquidation = 5,
        AddressBookEntry = 6,
        Status = 7,
        Confirmation = 8,
        Request = 9
    };

    explicit AutomationWrapper(WrapperType type = Undefined);
    AutomationWrapper(const QByteArray &data, WrapperType type);
    AutomationWrapper(const QByteArray &data, const QString &dataEncoding, WrapperType type);
    // Reads the whole file into the data, unparsed; the file name is not kept.
    AutomationWrapper(const QString &fileName, WrapperType type);
    AutomationWrapper(const AutomationWrapper &other);
    AutomationWrapper &operator=(const AutomationWrapper &other);
    ~AutomationWrapper();

    WrapperType type() const;
    void setType(WrapperType type);
    // Null for type 0 and values above 9.
    const char *typeName() const;
    static const char *typeToName(WrapperType type);
    // Exact, case-sensitive; 0 for null, empty and unknown names.
    static WrapperType nameToType(const char *name);
    // The value-type name of a Qt variant type (0 to 27), null for others and for 0.
    static const char *valueTypeName(int type);

    bool isValid() const;

    QVariant attribute(const QString &key) const;
    bool hasAttribute(const QString &key) const;
    QMap<QString, QVariant> attributes() const;
    // A null value is not stored.
    void setAttribute(const QString &key, const QVariant &value);

    QByteArray wrappedXmlDocument() const;
    void setData(const QByteArray &data);
    QString dataEncoding() const;
    void setDataEncoding(const QString &encoding);
    QString fileName() const;
    QString source() const;
    void setSource(const QString &source);

    int referenceCount() const;
    QByteArray reference(int index) const;
    void addReference(const QByteArray &reference);

    int attachmentCount() const;
    WrapperAttachment attachment(int index) const;
    void addAttachment(const WrapperAttachment &attachment);
    void setAttachments(const QList<WrapperAttachment> &attachments);

    int childCount() const;
    AutomationWrapper &childAt(int index);
    void addChild(const AutomationWrapper &child);
    void clearChildren();

    bool process(xmlDocPtr doc, xmlNodePtr element);
    bool readFromDom(xmlDocPtr doc, xmlNodePtr element);
    bool process(const QByteArray &bytes);
    bool readFromFile(const QString &fileName);
    bool readFromMemory(const QByteArray &bytes, const QString &fileName);

    QByteArray serialize() const;
    // Records the name as the wrapper's file name, so it changes the wrapper.
    bool serializeToFile(const QString &fileName);
    // Drops the wrapper into the folder (empty: the setting outdir) under a name of its
    // attributes, or of the time with stamp, through a temporary file renamed in place.
    bool writeToAutomation(const QString &directory, bool stamp);

    // The options every parse of wrapper XML uses.
    static int parseOptions();

private:
    QByteArray serialize(const QString &attachmentFolder) const;
    xmlDocPtr buildDocument(const QString &attachmentFolder) const;
    // The Document element of the data: embedded XML, base64 or text, so that it reads back.
    void addDocument(xmlDocPtr doc, xmlNodePtr root) const;
    void buildElement(xmlDocPtr doc, xmlNodePtr root, const QString &attachmentFolder) const;
    void readChild(xmlDocPtr doc, xmlNodePtr child);
    void readAttachment(xmlNodePtr element);
    QByteArray readAttachmentFile(const QString &name, QString *resolved) const;

    QSharedDataPointer<AutomationWrapperData> d;
};

#endif
