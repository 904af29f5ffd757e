#ifndef CDOCUMENTACTIONPROFILE_H
#define CDOCUMENTACTIONPROFILE_H

#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>

class QXmlStreamReader;
class QXmlStreamWriter;
class CDocumentActionProfileData;

// Who produced an audit action: the kind of caller, the process, the script project and function,
// and the calling process. A copy always names the process that holds it.
class CDocumentActionProfile
{
public:
    enum Caller { Unknown = 0 };

    CDocumentActionProfile();
    explicit CDocumentActionProfile(Caller caller);
    CDocumentActionProfile(const CDocumentActionProfile &other);
    CDocumentActionProfile &operator=(const CDocumentActionProfile &other);
    ~CDocumentActionProfile();

    Caller caller() const;
    QString processName() const;
    QString projectName() const;
    QString projectFunction() const;
    QString callingProcessName() const;

    QByteArray toXml() const;
    static CDocumentActionProfile fromXml(const QByteArray &bytes);

    static void saveStream(QXmlStreamWriter &writer, const QVariant &value);
    static QVariant loadStream(QXmlStreamReader &reader);

private:
    void init();

    QSharedDataPointer<CDocumentActionProfileData> d;
};

Q_DECLARE_METATYPE(CDocumentActionProfile)

#endif
