/*
 * Keeps an attachment's values in one reference-counted block, so copying a wrapper shares the
 * block instead of its contents.
 */
#include "wrapperattachment.h"

#include <QSharedData>

class WrapperAttachmentData : public QSharedData
{
public:
    QString name;
    QString encoding;
    QString filename;
    QByteArray bytes;
};

WrapperAttachment::WrapperAttachment() : d(new WrapperAttachmentData) {}
// Defaulted here, where WrapperAttachmentData is a complete type, because QSharedDataPointer needs
// that to copy and delete the block.
WrapperAttachment::WrapperAttachment(const WrapperAttachment &other) = default;
WrapperAttachment &WrapperAttachment::operator=(const WrapperAttachment &other) = default;
WrapperAttachment::~WrapperAttachment() = default;

QString WrapperAttachment::name() const { return d->name; }
// The non-const d-> detaches a shared block first, so other copies keep their old name.
void WrapperAttachment::setName(const QString &name) { d->name = name; }
QString WrapperAttachment::encoding() const { return d->encoding; }
void WrapperAttachment::setEncoding(const QString &encoding) { d->encoding = encoding; }
QString WrapperAttachment::filename() const { return d->filename; }
void WrapperAttachment::setFilename(const QString &filename) { d->filename = filename; }
QByteArray WrapperAttachment::attachment() const { return d->bytes; }
void WrapperAttachment::setAttachment(const QByteArray &bytes) { d->bytes = bytes; }
