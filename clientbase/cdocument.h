#ifndef QUV_CDOCUMENT_H
#define QUV_CDOCUMENT_H

#include <QCoreApplication>
#include <QString>

// A stored document as the client programs see it: its id, its document type and the status of
// its data. The type is also what outgoing send-and-receive rules match new documents by.
class CDocument
{
    Q_DECLARE_TR_FUNCTIONS(CDocument)
public:
    QString docId() const { return m_docId; }
    void setDocId(const QString &id) { m_docId = id; }
    QString docType() const { return m_docType; }
    void setDocType(const QString &type) { m_docType = type; }
    int dataStatus() const { return m_dataStatus; }
    void setDataStatus(int status) { m_dataStatus = status; }
    // The translated text of a data status ("DATA_STATUS_<n>").
    static QString dataStatusString(int status) { return tr(qPrintable(QStringLiteral("DATA_STATUS_%1").arg(status))); }

private:
    QString m_docId;
    QString m_docType;
    int m_dataStatus = 0;
};

#endif
