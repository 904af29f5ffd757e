#ifndef QUV_CPLUGINRESULT_H
#define QUV_CPLUGINRESULT_H

#include <QByteArray>
#include <QMap>
#include <QSharedDataPointer>
#include <QString>
#include <QVariant>

class QXmlStreamReader;
class CPluginResultData;

// The answer document of the internal HTTP control channel: the id of the command answered, an
// optional error text and typed results (kept in key order). Written as layout "1.1"; "1.0"
// (assumed when the version is absent) is read too; other versions yield only the id.
class CPluginResult
{
public:
    CPluginResult();
    explicit CPluginResult(const QByteArray &xml);
    CPluginResult(const CPluginResult &other);
    CPluginResult &operator=(const CPluginResult &other);
    ~CPluginResult();

    int commandId() const;
    void setCommandId(int id);
    // Empty means no error.
    QString error() const;
    void setError(const QString &error);
    QString version() const;
    void setVersion(const QString &version);

    bool hasValue(const QString &key) const;
    // Invalid when the key is absent.
    QVariant value(const QString &key) const;
    void addResult(const QString &key, const QVariant &value);
    void clearResults();

    // UTF-8, indented by two spaces.
    QByteArray serialize() const;
    // False for input that holds no element or is not well-formed XML (what was read before the
    // fault stays).
    bool deserialize(const QByteArray &xml);
    // The reader stands on the root element's start.
    bool process(QXmlStreamReader &reader);

    // False when the file cannot be opened (error text through `errorText`) or not every byte
    // was written.
    bool serializeToFile(const QString &fileName, QString *errorText = nullptr) const;
    // False when the file cannot be opened or does not hold a well-formed document.
    bool readFromFile(const QString &fileName);

private:
    QSharedDataPointer<CPluginResultData> d;
};

#endif
