#ifndef QUV_WRAPPERATTACHMENT_H
#define QUV_WRAPPERATTACHMENT_H

#include <QByteArray>
#include <QSharedDataPointer>
#include <QString>

class WrapperAttachmentData;

// One attachment of an automation wrapper: a name, how it travels ("base64", "raw" or "file"),
// the file it travels in (for "file") and its bytes. Exported to the plug-ins of the program.
class WrapperAttachment
{
public:
    WrapperAttachment();
    WrapperAttachment(const WrapperAttachment &other);
    WrapperAttachment &operator=(const WrapperAttachment &other);
    ~WrapperAttachment();

    QString name() const;
    void setName(const QString &name);
    QString encoding() const;
    void setEncoding(const QString &encoding);
    QString filename() const;
    void setFilename(const QString &filename);
    QByteArray attachment() const;
    void setAttachment(const QByteArray &bytes);

private:
    QSharedDataPointer<WrapperAttachmentData> d;
};

#endif
